// Fills in the embedded tags of tracks that were published from their file names only.
import type { SupabaseClient } from "@supabase/supabase-js";
import { ENRICH_PAGE, ENRICH_PAUSE_MS, ENRICH_START_DELAY_MS } from "./constants";
import { readMetadataBatch, type MediaMetadata } from "./core";

export type EnrichmentItem = {
  track_id: string;
  local_modified_at_ms: number | null;
  title: string | null;
  artist: string | null;
  album: string | null;
  version: string | null;
  genre: string | null;
  bpm: number | null;
  musical_key: string | null;
  release_year: number | null;
  metadata_comment: string | null;
  metadata_origin: string;
};

type TrackToEnrich = {
  id: string;
  folder_id: string;
  source_relative_path: string;
  local_modified_at_ms: number | null;
};

export function enrichmentItem(track: TrackToEnrich, tags: MediaMetadata): EnrichmentItem {
  return {
    track_id: track.id,
    local_modified_at_ms: track.local_modified_at_ms,
    title: tags.title,
    artist: tags.artist,
    album: tags.album,
    version: tags.version,
    genre: tags.genre,
    bpm: tags.bpm,
    musical_key: tags.musicalKey,
    release_year: tags.year,
    metadata_comment: tags.comment,
    metadata_origin: tags.metadataSource === "filename" ? "scanned:filename" : tags.metadataSource,
  };
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// How much of each text the cloud keeps (in characters).
const KEPT_LENGTHS = {
  title: 1024,
  artist: 1024,
  album: 1024,
  version: 512,
  genre: 128,
  musical_key: 32,
  metadata_comment: 4096,
} as const;

// The item cut to what the cloud keeps of it: a tag reader may hand over texts far longer.
export function keptPart(item: EnrichmentItem): EnrichmentItem {
  const cut = { ...item };
  for (const [field, length] of Object.entries(KEPT_LENGTHS) as Array<[keyof typeof KEPT_LENGTHS, number]>) {
    const text = cut[field];
    if (text !== null && text.length > length) cut[field] = Array.from(text).slice(0, length).join("");
  }
  return cut;
}

const tooLarge = (error: unknown, status: number) => status === 413 || (error as { code?: string } | null)?.code === "PGRST413";

// Sends a page of tags. A page whose body is over the cloud's limit (long comments) is sent
// again in halves instead of being refused at every sync; a single item still over it is sent
// cut to what the cloud keeps, so that no file holds the enrichment back forever.
export async function sendEnrichment(cloud: SupabaseClient, items: EnrichmentItem[]): Promise<void> {
  if (items.length === 0) return;
  const { error, status } = await cloud.rpc("enrich_catalog_metadata_batch", { items });
  if (!error) return;
  if (!tooLarge(error, status)) throw error;
  if (items.length === 1) {
    const cut = keptPart(items[0]);
    if (JSON.stringify(cut) === JSON.stringify(items[0])) throw error;
    return sendEnrichment(cloud, [cut]);
  }
  const half = Math.ceil(items.length / 2);
  await sendEnrichment(cloud, items.slice(0, half));
  await sendEnrichment(cloud, items.slice(half));
}

async function enrich(cloud: SupabaseClient, userId: string, startDelayMs: number): Promise<void> {
  await sleep(startDelayMs);
  const folders = await cloud.from("music_folders").select("id, local_path").eq("owner_id", userId).eq("enabled", true);
  if (folders.error) throw folders.error;
  const folderPaths = new Map<string, string>(
    (folders.data ?? []).map((f: { id: string; local_path: string }) => [f.id, f.local_path.replace(/[/\\]+$/, "")]),
  );
  for (;;) {
    const page = await cloud
      .from("tracks")
      .select("id, folder_id, source_relative_path, local_modified_at_ms")
      .eq("owner_id", userId)
      .eq("available", true)
      .eq("metadata_origin", "filename")
      .not("folder_id", "is", null)
      .not("source_relative_path", "is", null)
      .order("id")
      .range(0, ENRICH_PAGE - 1);
    if (page.error) throw page.error;
    const tracks = (page.data ?? []) as TrackToEnrich[];
    if (tracks.length === 0) return;
    const wanted = tracks.flatMap((track) => {
      const base = folderPaths.get(track.folder_id);
      return base === undefined ? [] : [{ track, path: `${base}/${track.source_relative_path}` }];
    });
    if (wanted.length === 0) return;
    const read = await readMetadataBatch(wanted.map((w) => w.path));
    if (!read || read.length === 0) return;
    const tagsByPath = new Map(read.map((r) => [r.path.replaceAll("\\", "/"), r.metadata]));
    const items = wanted.flatMap(({ track, path }) => {
      const tags = tagsByPath.get(path.replaceAll("\\", "/"));
      return tags ? [enrichmentItem(track, tags)] : [];
    });
    // Nothing matched: the next read would give the same page again.
    if (items.length === 0) return;
    await sendEnrichment(cloud, items);
    if (tracks.length < ENRICH_PAGE) return;
    await sleep(ENRICH_PAUSE_MS);
  }
}

const runningEnrichments = new Map<string, Promise<void>>();

// At most one enrichment per member; a second request gets the running one.
export function enrichLibraryMetadata(
  cloud: SupabaseClient,
  userId: string,
  startDelayMs = ENRICH_START_DELAY_MS,
): Promise<void> {
  const current = runningEnrichments.get(userId);
  if (current) return current;
  const run = enrich(cloud, userId, startDelayMs).finally(() => runningEnrichments.delete(userId));
  runningEnrichments.set(userId, run);
  return run;
}
