// The records the transfer workflow passes around: the shared-file entry that names one file
// another member offers or owns, and the `transfers` row of one request.

export type TransferStatus = "queued" | "waiting" | "downloading" | "verifying" | "completed" | "cancelled" | "failed";

// Statuses of a request that is still going somewhere.
export const OPEN_STATUSES: TransferStatus[] = ["queued", "waiting", "downloading", "verifying"];

export type TransferRow = {
  id: string;
  track_id: string;
  sender_id: string;
  receiver_id: string;
  status: TransferStatus;
  error_message?: string | null;
  requested_at?: string | null;
  updated_at?: string | null;
  last_attempt_at?: string | null;
  completed_at?: string | null;
  received_bytes?: number | null;
  retry_count?: number | null;
};

export type TrackRow = {
  id: string;
  owner_id: string;
  folder_id?: string | null;
  source_relative_path?: string | null;
  shared_subpath?: string | null;
  available?: boolean | null;
  blake3?: string | null;
  file_name: string;
  title?: string | null;
  artist?: string | null;
  version?: string | null;
  genre?: string | null;
  bpm?: number | null;
  musical_key?: string | null;
  audio_format?: string | null;
  bytes?: number | null;
};

export type OfferRow = {
  id: string;
  track_id: string;
  owner_id: string;
  p2p_ticket: string;
  endpoint_id?: string | null;
  available?: boolean | null;
  last_seen_at?: string | null;
  tracks?: TrackRow | TrackRow[] | null;
};

export type SharedFileEntry = {
  folder_id: string;
  folder_name: string;
  subfolder_path: string;
  track_id: string;
  file_name: string;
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

function trackFields(track: TrackRow) {
  return {
    folder_id: track.folder_id ?? "",
    folder_name: "",
    subfolder_path: track.shared_subpath ?? "",
    track_id: track.id,
    file_name: track.file_name,
    title: track.title ?? null,
    artist: track.artist ?? null,
    version: track.version ?? null,
    genre: track.genre ?? null,
    bpm: track.bpm ?? null,
    musical_key: track.musical_key ?? null,
    audio_format: track.audio_format ?? null,
    bytes: track.bytes ?? null,
    blake3: track.blake3 ?? null,
  };
}

export function entryFromTrack(track: TrackRow): SharedFileEntry {
  return { ...trackFields(track), offer_id: null, p2p_ticket: null, sender_id: track.owner_id, last_seen_at: null };
}

// Null when the offer came without its track.
export function entryFromOffer(offer: OfferRow): SharedFileEntry | null {
  const track = Array.isArray(offer.tracks) ? offer.tracks[0] : offer.tracks;
  if (!track) return null;
  return {
    ...trackFields(track),
    offer_id: offer.id,
    p2p_ticket: offer.p2p_ticket,
    sender_id: offer.owner_id,
    last_seen_at: offer.last_seen_at ?? null,
  };
}

// A procedure's answer that may come as a record or as a one-row list.
export function firstOf<T>(value: T | T[] | null | undefined): T | null {
  if (Array.isArray(value)) return value[0] ?? null;
  return value ?? null;
}
