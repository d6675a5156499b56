// The two operations screens call to move a file between members — queue a request, fetch an
// offered file — and the presence test they rely on.
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { prepareDownloadFolder } from "../library/folders";
import { presenceCutoff } from "../presence/onlineWindow";
import { downloadFile, ownEndpointId, shareFile, type DownloadedFile } from "./core";
import { OPEN_STATUSES, firstOf, type SharedFileEntry, type TransferRow } from "./entry";

export const OWNER_OFFLINE_NOTE = "DJ emisor desconectado. Continuará automáticamente cuando vuelva.";
export const CANCELLED_NOTE = "Descarga cancelada por el usuario.";
const ALREADY_ACTIVE = "transfer is already active";
// How often a fetch looks again while another page's download of the same row still runs,
// and for how long at most.
export const ALREADY_ACTIVE_RETRY_MS = 2000;
export const ALREADY_ACTIVE_MAX_WAIT_MS = 30 * 60_000;
export const WAITING_REQUEST = "Solicitud enviada al DJ emisor. El archivo se preparará automáticamente cuando esté conectado.";
const NO_LONGER_OPEN = "La solicitud de descarga ya no está abierta.";

// Waits for another page's download end when the member signs out (the shell's workers stop).
let session = 0;
export function abandonTransferWaits(): void {
  session += 1;
}

const now = () => new Date().toISOString();

function procedureMissing(error: { message?: string; code?: string } | null): boolean {
  if (!error) return false;
  return (error.message ?? "").toLowerCase().includes("enqueue_transfer") || error.code === "PGRST202";
}

export async function queueTransferRequest(userId: string, entry: SharedFileEntry): Promise<TransferRow> {
  const asked = await cloud().rpc("enqueue_transfer", { p_track_id: entry.track_id, p_sender_id: entry.sender_id });
  if (!asked.error) {
    const row = firstOf(asked.data as TransferRow | TransferRow[] | null);
    if (row) return row;
  } else if (!procedureMissing(asked.error)) {
    throw asked.error;
  }

  const open = await cloud()
    .from("transfers")
    .select("*")
    .eq("track_id", entry.track_id)
    .eq("sender_id", entry.sender_id)
    .eq("receiver_id", userId)
    .in("status", OPEN_STATUSES)
    .order("requested_at", { ascending: false })
    .limit(1)
    .maybeSingle();
  if (open.error) throw open.error;
  if (open.data) return open.data as TransferRow;

  const made = await cloud()
    .from("transfers")
    .insert({ track_id: entry.track_id, sender_id: entry.sender_id, receiver_id: userId, status: "queued" })
    .select()
    .single();
  if (made.error) throw made.error;
  return made.data as TransferRow;
}

export async function isMemberConnected(userId: string): Promise<boolean> {
  const { data, error } = await cloud()
    .from("dj_presence")
    .select("user_id")
    .eq("user_id", userId)
    .gt("last_seen_at", presenceCutoff())
    .maybeSingle();
  if (error) throw error;
  return data !== null && data !== undefined;
}

function updateOwnRow(userId: string, rowId: string, change: Record<string, unknown>) {
  return cloud().from("transfers").update(change).eq("id", rowId).eq("receiver_id", userId);
}

// One fetch per transfer row in this page: a second caller (the resumer and a DOWNLOAD button
// reaching the same row) joins the running one instead of failing it with "already active".
const running = new Map<string, Promise<DownloadedFile>>();

export async function fetchOfferedFile(
  userId: string,
  entry: SharedFileEntry,
  request?: TransferRow | null,
  mayAsk = true,
): Promise<DownloadedFile> {
  const folderId = await prepareDownloadFolder(cloud(), userId, mayAsk);
  const row = request ?? (await queueTransferRequest(userId, entry));
  const joined = running.get(row.id);
  if (joined) return joined;
  const fetch = fetchRow(userId, entry, row, folderId);
  running.set(row.id, fetch);
  try {
    return await fetch;
  } finally {
    running.delete(row.id);
  }
}

async function fetchRow(
  userId: string,
  entry: SharedFileEntry,
  row: TransferRow,
  folderId: string,
): Promise<DownloadedFile> {
  if (entry.sender_id !== userId && !(await isMemberConnected(entry.sender_id))) {
    await updateOwnRow(userId, row.id, { status: "waiting", error_message: OWNER_OFFLINE_NOTE, updated_at: now() });
    throw new Error("En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva.");
  }

  // No offer yet (a shared file listed before its owner prepared it): the request waits for
  // the owner's offer, and no attempt is spent on a ticket that does not exist.
  if (!entry.p2p_ticket?.trim()) {
    await updateOwnRow(userId, row.id, { status: "waiting", error_message: WAITING_REQUEST, updated_at: now() }).in(
      "status",
      OPEN_STATUSES,
    );
    throw new Error(WAITING_REQUEST);
  }

  // Only an open request starts an attempt: a row cancelled or finished since it was read
  // stays as it is and spends nothing more.
  const started = now();
  const begun = await updateOwnRow(userId, row.id, {
    status: "downloading",
    error_message: null,
    last_attempt_at: started,
    updated_at: started,
  })
    .in("status", OPEN_STATUSES)
    .select("id");
  if (begun.error) throw begun.error;
  if (!begun.data || begun.data.length === 0) throw new Error(NO_LONGER_OPEN);

  try {
    return await attempt(userId, entry, row, folderId);
  } catch (error) {
    const wording = toUserMessage(error);
    if (wording.toLowerCase().includes("transfer cancelled")) {
      await updateOwnRow(userId, row.id, { status: "cancelled", error_message: CANCELLED_NOTE, updated_at: now() });
      throw new Error("Descarga cancelada.");
    }
    await updateOwnRow(userId, row.id, {
      status: "waiting",
      error_message: wording,
      retry_count: (row.retry_count ?? 0) + 1,
      updated_at: now(),
    });
    throw new Error(`En espera. La descarga continuará cuando ambos DJs estén conectados. ${wording}`);
  }
}

// The core already runs this transfer for a page that has gone (a reload): wait for it to end,
// then ask again, which finds the verified file in the download folder. Without this the
// finished copy would never be registered nor offered. The wait ends at sign-out, when the
// row is gone or no longer open, and after `ALREADY_ACTIVE_MAX_WAIT_MS`.
async function downloadOnce(rowId: string, entry: SharedFileEntry, userId: string): Promise<DownloadedFile> {
  const mine = session;
  const deadline = Date.now() + ALREADY_ACTIVE_MAX_WAIT_MS;
  for (;;) {
    try {
      return await downloadFile(rowId, entry.p2p_ticket ?? "", entry.file_name ?? "");
    } catch (error) {
      if (!String(error).includes(ALREADY_ACTIVE)) throw error;
    }
    if (Date.now() >= deadline) throw new Error("La descarga sigue en curso en otra ventana de DJ Tarsels.");
    await new Promise((resolve) => setTimeout(resolve, ALREADY_ACTIVE_RETRY_MS));
    if (mine !== session) throw new Error(NO_LONGER_OPEN);
    const current = await cloud().from("transfers").select("status").eq("id", rowId).eq("receiver_id", userId).maybeSingle();
    const status = (current.data as { status?: string } | null)?.status;
    if (status === "cancelled") throw new Error("transfer cancelled");
    if (!current.error && !status) throw new Error(NO_LONGER_OPEN);
  }
}

async function attempt(
  userId: string,
  entry: SharedFileEntry,
  row: TransferRow,
  folderId: string,
): Promise<DownloadedFile> {
  const downloaded = await downloadOnce(row.id, entry, userId);
  if (downloaded.blake3 !== entry.blake3) throw new Error("La verificación BLAKE3 del archivo descargado no coincide.");

  const finished = now();
  const done = await updateOwnRow(userId, row.id, {
    status: "completed",
    received_bytes: downloaded.bytes,
    error_message: null,
    completed_at: finished,
    updated_at: finished,
  });
  if (done.error) throw done.error;

  const shared = await shareFile(downloaded.path);
  if (shared.blake3 !== entry.blake3) throw new Error("El archivo no superó la verificación de integridad.");

  const own = await cloud()
    .from("tracks")
    .select("id")
    .eq("owner_id", userId)
    .eq("blake3", shared.blake3)
    .limit(1)
    .maybeSingle();
  if (own.error) throw own.error;
  let track = own.data as { id: string } | null;
  if (!track) {
    const name = downloaded.path.split(/[/\\]/).pop() ?? "";
    if (!name) throw new Error("No se pudo determinar el nombre del archivo descargado.");
    const made = await cloud().rpc("register_downloaded_track", {
      target_transfer: row.id,
      target_folder: folderId,
      downloaded_name: name,
      downloaded_bytes: shared.bytes,
      downloaded_blake3: shared.blake3,
    });
    if (made.error) throw made.error;
    const result = made.data as unknown;
    if (typeof result === "string") track = { id: result };
    else track = firstOf(result as { id: string } | { id: string }[] | null);
  }
  if (!track?.id) throw new Error("No se pudo registrar el archivo descargado.");

  const endpointId = await ownEndpointId();
  const offered = await cloud().from("file_offers").upsert(
    {
      track_id: track.id,
      owner_id: userId,
      p2p_ticket: shared.ticket,
      endpoint_id: endpointId,
      available: true,
      last_seen_at: now(),
    },
    { onConflict: "track_id,owner_id" },
  );
  if (offered.error) throw offered.error;
  return downloaded;
}
