// Keeps the member's own presence fresh: heartbeats of its own, and the session handed to the
// core, whose background service goes on while the window is hidden. Tokens the core renews
// come back as "djt-background-session-refreshed" and become the page's session, so neither
// side refreshes a token the other already rotated.
import { useEffect, useRef } from "react";
import type { Session } from "@supabase/supabase-js";
import { invoke, listen } from "../foundation/bridge";
import { adoptSession, cloud, cloudSettings } from "../foundation/cloud";

export type BackgroundServiceStatus = { connected: boolean; lastError: string | null; autostartEnabled: boolean };

export const presenceCycleMs = 25_000;
export const statusPollMs = 5_000;
const renewalMarginMs = 120_000;
const fallbackLifetimeS = 300;

// The session a cycle hands on: the current one, renewed first when it is about to expire.
export async function sessionForPresence(now = Date.now()): Promise<Session> {
  let session = (await cloud().auth.getSession()).data.session;
  if (!session || (session.expires_at ?? 0) * 1000 - now < renewalMarginMs) {
    session = (await cloud().auth.refreshSession()).data.session;
  }
  if (!session || !session.refresh_token) throw new Error("La sesión no tiene renovación disponible.");
  return session;
}

export function presenceExpiry(session: Pick<Session, "expires_at">, now = Date.now()): number {
  return session.expires_at ?? Math.floor(now / 1000) + fallbackLifetimeS;
}

export function usePresenceWorker(userId: string, onStatus: (status: BackgroundServiceStatus) => void): void {
  // One identity for the worker's whole life, kept across restarts for another member.
  const sessionId = useRef<string>("");
  if (!sessionId.current) sessionId.current = crypto.randomUUID();
  const report = useRef(onStatus);
  report.current = onStatus;

  useEffect(() => {
    const id = sessionId.current;
    let stopped = false;

    const stopListening = listen<{ accessToken: string; refreshToken: string }>(
      "djt-background-session-refreshed",
      ({ payload }) => {
        if (!payload?.accessToken || !payload.refreshToken) return;
        adoptSession(payload.accessToken, payload.refreshToken).catch((error) =>
          console.warn("No se pudo adoptar la sesión renovada", error),
        );
      },
    );

    const cycle = async () => {
      try {
        const session = await sessionForPresence();
        const { endpointId } = await invoke<{ endpointId: string }>("p2p_start");
        if (stopped) return;
        const { supabaseUrl, publishableKey } = cloudSettings();
        await invoke("configure_background_presence", {
          supabaseUrl,
          publishableKey,
          accessToken: session.access_token,
          refreshToken: session.refresh_token,
          expiresAt: presenceExpiry(session),
          endpointId,
          sessionId: id,
        });
        const { error } = await cloud().rpc("heartbeat_dj_presence", { p_endpoint_id: endpointId });
        if (error) throw error;
      } catch (error) {
        console.warn("No se pudo actualizar la presencia P2P", error);
      }
    };
    const poll = async () => {
      try {
        const status = await invoke<BackgroundServiceStatus>("get_background_service_status");
        if (!stopped) report.current(status);
      } catch {
        // the last status stays shown
      }
    };

    const onWake = () => void cycle();
    void cycle();
    void poll();
    const cycleTimer = setInterval(onWake, presenceCycleMs);
    const statusTimer = setInterval(() => void poll(), statusPollMs);
    window.addEventListener("focus", onWake);
    document.addEventListener("visibilitychange", onWake);

    return () => {
      stopped = true;
      clearInterval(cycleTimer);
      clearInterval(statusTimer);
      stopListening();
      window.removeEventListener("focus", onWake);
      document.removeEventListener("visibilitychange", onWake);
      invoke("stop_background_presence", { sessionId: id }).catch(() => undefined);
    };
  }, [userId]);
}
