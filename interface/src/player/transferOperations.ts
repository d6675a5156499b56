// Where the track actions and the folder browser reach the transfer workflow: the shared-file
// entry and its two builders, queueing a request and fetching an offered file.
import { cloud } from "../foundation/cloud";

export type SharedFileEntry = {
  folder_id: string;
  folder_name: string;
  subfolder_path: string;
  track_id: string;
  file_name: string | null;
  title: string | null;
  artist: string | null;
  version: string | null;
  genre: string | null;
  bpm: number | null;
  musical_key: string | null;
  audio_format: string | null;
  bytes: number | null;
  blake3: string | null;
  offer_id: string | null;
  p2p_ticket: string | null;
  sender_id: string;
  last_seen_at: string | null;
};

export type DownloadedFile = { path: string; bytes: number; sha256: string; blake3: string };

type Row = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" ? v : typeof v === "string" && v !== "" && Number.isFinite(Number(v)) ? Number(v) : null);

function trackFields(track: Row) {
  return {
    folder_id: str(track.folder_id) ?? "",
    folder_name: "",
    subfolder_path: str(track.shared_subpath) ?? "",
    track_id: str(track.id) ?? "",
    file_name: str(track.file_name),
    title: str(track.title),
    artist: str(track.artist),
    version: str(track.version),
    genre: str(track.genre),
    bpm: num(track.bpm),
    musical_key: str(track.musical_key),
    audio_format: str(track.audio_format),
    bytes: num(track.bytes),
    blake3: str(track.blake3),
  };
}

export function sharedFileFromTrack(track: Row): SharedFileEntry {
  return { ...trackFields(track), offer_id: null, p2p_ticket: null, sender_id: str(track.owner_id) ?? "", last_seen_at: null };
}

// An offer row read with its track embedded ("*, tracks(*)").
export function sharedFileFromOffer(offer: Row): SharedFileEntry {
  const track = (offer.tracks && typeof offer.tracks === "object" ? offer.tracks : {}) as Row;
  return {
    ...trackFields(track),
    offer_id: str(offer.id),
    p2p_ticket: str(offer.p2p_ticket),
    sender_id: str(offer.owner_id) ?? "",
    last_seen_at: str(offer.last_seen_at),
  };
}

// The request for the entry's file: the cloud's queue decides whether an open one is reused.
export async function queueTransferRequest(_userId: string, entry: SharedFileEntry): Promise<Row> {
  const { data, error } = await cloud().rpc("enqueue_transfer", { p_track_id: entry.track_id, p_sender_id: entry.sender_id });
  if (error) throw error;
  const row = Array.isArray(data) ? data[0] : data;
  if (!row || typeof row !== "object") throw new Error("No se pudo crear la solicitud de descarga.");
  return row as Row;
}

// Until the transfer workflow arrives, an offered file is requested like any other: the
// request waits in the cloud's queue and the workers complete it.
export async function fetchOfferedFile(userId: string, entry: SharedFileEntry): Promise<DownloadedFile> {
  await queueTransferRequest(userId, entry);
  throw new Error("Solicitud enviada al DJ emisor. El archivo se preparará automáticamente cuando esté conectado.");
}
