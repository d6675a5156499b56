// The transfer workers the shell keeps running: the progress recorder and the download
// resumer on the requester's side, the offer responder on the owner's side, and the count of
// downloads completed while the shell is open. Each is a plain object driven by the hooks in
// hooks.ts, so its rules can be tested without timers or React.
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { ownEndpointId, shareFile, type TransferProgress } from "./core";
import { entryFromOffer, OPEN_STATUSES, type OfferRow, type TransferRow } from "./entry";
import { fetchOfferedFile } from "./operations";

export const RECORDER_GAP_MS = 1000;
export const RESUMER_PERIOD_MS = 10_000;
export const RESUMER_RECENT_ATTEMPT_MS = 30_000;
export const RESPONDER_PERIOD_MS = 5000;
export const RESPONDER_BATCH = 20;
export const BADGE_PERIOD_MS = 30_000;
export const BADGE_ROWS = 200;

const TERMINAL_PHASES = ["completed", "cancelled", "failed"];
const nowText = () => new Date().toISOString();

// ---- Progress recorder (requester) ----

// Writes each transfer's progress to its row, at most once a second per transfer except for
// the terminal phases. A late progress write never reopens a finished row, and a cancel never
// overwrites a completed one.
export function createProgressRecorder(userId: string, clock: () => number = Date.now) {
  const lastWrite = new Map<string, number>();
  return async (progress: TransferProgress): Promise<void> => {
    const terminal = TERMINAL_PHASES.includes(progress.phase);
    const at = clock();
    const before = lastWrite.get(progress.transferId);
    if (!terminal && before !== undefined && at - before < RECORDER_GAP_MS) return;
    lastWrite.set(progress.transferId, at);
    const change: Record<string, unknown> = { status: progress.phase, updated_at: nowText() };
    if (progress.phase !== "cancelled") change.received_bytes = progress.receivedBytes;
    let write = cloud().from("transfers").update(change).eq("id", progress.transferId).eq("receiver_id", userId);
    if (!terminal) write = write.in("status", OPEN_STATUSES);
    else if (progress.phase === "cancelled") write = write.neq("status", "completed");
    // Nor does a completion the core reports just after the member cancelled revive the row.
    else if (progress.phase === "completed") write = write.neq("status", "cancelled");
    await Promise.resolve(write).catch(() => undefined);
  };
}

// ---- Incoming-download resumer (requester) ----

export function createDownloadResumer(userId: string, clock: () => number = Date.now) {
  const fetching = new Set<string>();
  const pass = async (): Promise<void> => {
    const { data, error } = await cloud()
      .from("transfers")
      .select("*")
      .eq("receiver_id", userId)
      .in("status", ["queued", "waiting", "downloading"]);
    if (error || !data) return;
    for (const row of data as TransferRow[]) {
      if (fetching.has(row.id)) continue;
      if (row.status === "downloading" && row.last_attempt_at) {
        const started = Date.parse(row.last_attempt_at);
        if (Number.isFinite(started) && clock() - started < RESUMER_RECENT_ATTEMPT_MS) continue;
      }
      const offer = await cloud()
        .from("file_offers")
        .select("*, tracks(*)")
        .eq("track_id", row.track_id)
        .eq("owner_id", row.sender_id)
        .eq("available", true)
        .limit(1)
        .maybeSingle();
      const entry = offer.data ? entryFromOffer(offer.data as OfferRow) : null;
      if (!entry) continue;
      fetching.add(row.id);
      void fetchOfferedFile(userId, entry, row, false)
        .catch(() => undefined)
        .finally(() => fetching.delete(row.id));
    }
  };
  return { pass, fetching };
}

// ---- Offer-request responder (owner) ----

export function createOfferResponder(userId: string) {
  const preparing = new Set<string>();
  let running = false;

  async function prepare(row: TransferRow): Promise<void> {
    const existing = await cloud()
      .from("file_offers")
      .select("id")
      .eq("track_id", row.track_id)
      .eq("owner_id", userId)
      .eq("available", true)
      .limit(1)
      .maybeSingle();
    if (existing.error) throw existing.error;
    if (existing.data) return;
    try {
      const track = await cloud()
        .from("tracks")
        .select("*")
        .eq("id", row.track_id)
        .eq("owner_id", userId)
        .eq("available", true)
        .maybeSingle();
      if (track.error) throw track.error;
      const { folder_id: folderId, source_relative_path: relative } = (track.data ?? {}) as {
        folder_id?: string | null;
        source_relative_path?: string | null;
      };
      if (!folderId || !relative) throw new Error("Archivo local no mapeado");
      const folder = await cloud()
        .from("music_folders")
        .select("*")
        .eq("id", folderId)
        .eq("owner_id", userId)
        .eq("enabled", true)
        .maybeSingle();
      if (folder.error) throw folder.error;
      const localPath = (folder.data as { local_path?: string | null } | null)?.local_path;
      if (!localPath) throw new Error("Carpeta local no disponible");
      const path = `${localPath.replace(/[/\\]+$/, "")}/${relative}`;
      const [endpointId, shared] = await Promise.all([ownEndpointId(), shareFile(path)]);
      const published = await cloud().rpc("publish_file_offer", {
        target_track: row.track_id,
        p_endpoint_id: endpointId,
        p_p2p_ticket: shared.ticket,
        p_blake3: shared.blake3,
      });
      if (published.error) throw published.error;
      const ready = await cloud()
        .from("transfers")
        .update({ status: "queued", error_message: null, updated_at: nowText() })
        .eq("track_id", row.track_id)
        .eq("sender_id", userId)
        .in("status", ["queued", "waiting"]);
      if (ready.error) throw ready.error;
    } catch (error) {
      await Promise.resolve(
        cloud()
          .from("transfers")
          .update({
            status: "waiting",
            error_message: `El DJ emisor todavía no puede preparar el archivo: ${toUserMessage(error)}`,
            updated_at: nowText(),
          })
          .eq("id", row.id)
          .eq("sender_id", userId),
      ).catch(() => undefined);
    }
  }

  const pass = async (): Promise<void> => {
    if (running) return;
    running = true;
    try {
      const { data, error } = await cloud()
        .from("transfers")
        .select("*")
        .eq("sender_id", userId)
        .in("status", ["queued", "waiting"])
        .order("requested_at", { ascending: true })
        .limit(RESPONDER_BATCH);
      if (error || !data) return;
      for (const row of data as TransferRow[]) {
        if (preparing.has(row.track_id)) continue;
        preparing.add(row.track_id);
        try {
          await prepare(row);
        } catch {
          // The next pass tries again.
        } finally {
          preparing.delete(row.track_id);
        }
      }
    } finally {
      running = false;
    }
  };
  return { pass };
}

// ---- Completed-download badge ----

// Counts downloads seen moving to "completed" after the first refresh; rows seen for the first
// time never count.
export function createBadgeCounter() {
  const known = new Map<string, string>();
  let primed = false;
  return (rows: Array<{ id: string; status: string }>): number => {
    let added = 0;
    for (const row of rows) {
      const before = known.get(row.id);
      if (primed && row.status === "completed" && before !== undefined && before !== "completed") added += 1;
      known.set(row.id, row.status);
    }
    primed = true;
    return added;
  };
}
