// The core's library commands as the interface calls them, with the records they carry.
import { invoke } from "../foundation/bridge";
import { LOCAL_CATALOG_PIECE, MANIFEST_PAGE } from "./constants";

export type MediaMetadata = {
  title: string | null;
  artist: string | null;
  album: string | null;
  version: string | null;
  genre: string | null;
  year: number | null;
  bpm: number | null;
  musicalKey: string | null;
  comment: string | null;
  metadataSource: string;
};

export type LocalAudioFile = {
  path: string;
  fileName: string;
  bytes: number;
  modifiedAtMs: number;
  metadata: MediaMetadata;
};

export type ManifestEntry = {
  trackId: string;
  folderId: string;
  sourceRelativePath: string;
  bytes: number;
  modifiedAtMs: number;
  genre: string | null;
  available: boolean;
  offered: boolean;
  scannerVersion: number;
};

export type LocalCatalogEntry = {
  folderId: string;
  sourceRelativePath: string;
  file: LocalAudioFile;
  catalogState: "ready" | "cataloged";
};

export type LocalFolderStats = {
  folderId: string;
  discovered: number;
  indexed: number;
  ready: number;
  revision: number;
  state: string;
};

export type DeltaScanResult = { total: number; skippedFiles: number; removedRelativePaths: string[] };
export type MetadataBatchFile = { path: string; metadata: MediaMetadata };

// The manifest crosses the bridge a page at a time: a library of 100,000 files is 25 MiB of
// JSON, and one message of it kept the page busy for seconds. The core serves every page from
// the snapshot the first one took, so a save meanwhile cannot mix two lists.
export async function loadManifest(userId: string): Promise<ManifestEntry[]> {
  const id = crypto.randomUUID();
  const entries: ManifestEntry[] = [];
  for (;;) {
    const page = { id, offset: entries.length, limit: MANIFEST_PAGE };
    const list = (await invoke<ManifestEntry[] | null>("p2p_load_library_manifest", { userId, page })) ?? [];
    for (const entry of list) entries.push(entry);
    if (list.length < MANIFEST_PAGE) return entries;
  }
}

// Saved in pieces as well; the core writes the file once the last piece arrives, so the
// manifest is replaced in one step as before.
export async function saveManifest(userId: string, entries: ManifestEntry[]): Promise<void> {
  if (entries.length <= MANIFEST_PAGE) {
    await invoke("p2p_save_library_manifest", { userId, entries });
    return;
  }
  const id = crypto.randomUUID();
  for (let index = 0, start = 0; start < entries.length; index += 1, start += MANIFEST_PAGE) {
    const part = { id, index, last: start + MANIFEST_PAGE >= entries.length };
    await invoke("p2p_save_library_manifest", { userId, entries: entries.slice(start, start + MANIFEST_PAGE), part });
  }
}

export function configurePaths(authorizedRoots: string[], downloadRoot: string | null): Promise<void> {
  return invoke("p2p_configure_paths", { authorizedRoots, downloadRoot });
}

// In pieces: each entry carries its file's tags, and 10,000 of them in one message were a
// long pause for the page.
export async function storeLocalCatalog(userId: string, entries: LocalCatalogEntry[]): Promise<void> {
  for (let start = 0; start < entries.length; start += LOCAL_CATALOG_PIECE) {
    await invoke("p2p_store_local_catalog", { userId, entries: entries.slice(start, start + LOCAL_CATALOG_PIECE) });
  }
}

export function storeLocalFolderStats(userId: string, stats: LocalFolderStats): Promise<void> {
  return invoke("p2p_store_local_folder_stats", { userId, stats });
}

export function countMediaFiles(root: string): Promise<number> {
  return invoke<number>("p2p_count_media_files", { root });
}

export function readMetadataBatch(paths: string[]): Promise<MetadataBatchFile[]> {
  return invoke<MetadataBatchFile[]>("p2p_read_media_metadata_batch", { paths });
}

export function startPeerNode(): Promise<unknown> {
  return invoke("p2p_start");
}

// The download folder chosen for transfers, or null.
export function readDownloadRoot(): string | null {
  try {
    return localStorage.getItem("djt-download-root") || null;
  } catch {
    return null;
  }
}
