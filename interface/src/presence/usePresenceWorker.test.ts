import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, renderHook, waitFor } from "@testing-library/react";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import { deliver, useTransport } from "../foundation/bridge";
import { presenceExpiry, sessionForPresence, usePresenceWorker } from "./usePresenceWorker";

afterEach(() => {
  cleanup();
  useTransport(null);
  vi.restoreAllMocks();
});

const now = 1_800_000_000_000;
const session = (expiresIn: number | undefined, refresh = "r1") => ({
  access_token: "a1", refresh_token: refresh, expires_at: expiresIn === undefined ? undefined : now / 1000 + expiresIn,
});

describe("presence cycle session", () => {
  it.each([
    [119, true],
    [121, false],
  ])("a session expiring in %i s is renewed first: %s", async (seconds, renewed) => {
    const cloud = fakeCloud(undefined, {
      getSession: async () => ({ data: { session: session(seconds) }, error: null }),
      refreshSession: async () => ({ data: { session: session(3600, "r2") }, error: null }),
    });
    const used = await sessionForPresence(now);
    expect(cloud.auth.refreshSession).toHaveBeenCalledTimes(renewed ? 1 : 0);
    expect(used.refresh_token).toBe(renewed ? "r2" : "r1");
  });

  it("fails without a renewable session, and hands the core now plus 300 s when there is no expiry", async () => {
    fakeCloud(undefined, { refreshSession: async () => ({ data: { session: null }, error: { message: "no" } }) });
    await expect(sessionForPresence(now)).rejects.toThrow("La sesión no tiene renovación disponible.");
    expect(presenceExpiry(session(undefined), now)).toBe(now / 1000 + 300);
  });
});

describe("presence worker", () => {
  it("configures the core and beats, adopts renewed tokens, and stops the core's service on the way out", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const sent = fakeBridge({
      p2p_start: { endpointId: "e".repeat(64) },
      configure_background_presence: null,
      get_background_service_status: { connected: true, lastError: null, autostartEnabled: true },
      stop_background_presence: null,
    });
    const cloud = fakeCloud(undefined, {
      getSession: async () => ({ data: { session: { ...session(3600), expires_at: Date.now() / 1000 + 3600 } }, error: null }),
    });
    const statuses: unknown[] = [];
    const { unmount } = renderHook(() => usePresenceWorker("u1", (s) => statuses.push(s)));
    await waitFor(() => expect(cloud.calls).toContainEqual(["rpc:heartbeat_dj_presence", "args", { p_endpoint_id: "e".repeat(64) }]));
    const configured = sent.find((m) => m.cmd === "configure_background_presence")!.args;
    expect(configured).toMatchObject({ accessToken: "a1", refreshToken: "r1", endpointId: "e".repeat(64) });
    expect(statuses[0]).toEqual({ connected: true, lastError: null, autostartEnabled: true });

    deliver(JSON.stringify({ event: "djt-background-session-refreshed", payload: { accessToken: "a9", refreshToken: "r9" } }));
    await waitFor(() => expect(cloud.auth.setSession).toHaveBeenCalledWith({ access_token: "a9", refresh_token: "r9" }));

    window.dispatchEvent(new Event("focus"));
    await waitFor(() => expect(sent.filter((m) => m.cmd === "p2p_start").length).toBe(2));

    unmount();
    await waitFor(() => expect(sent.at(-1)).toMatchObject({ cmd: "stop_background_presence", args: { sessionId: configured.sessionId } }));
  });
});
