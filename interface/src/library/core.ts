// The core's library commands as the interface calls them, with the records they carry.
import { invoke } from "../foundation/bridge";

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

export function loadManifest(userId: string): Promise<ManifestEntry[]> {
  return invoke<ManifestEntry[]>("p2p_load_library_manifest", { userId }).then((list) => list ?? []);
}

export function saveManifest(userId: string, entries: ManifestEntry[]): Promise<void> {
  return invoke("p2p_save_library_manifest", { userId, entries });
}

export function configurePaths(authorizedRoots: string[], downloadRoot: string | null): Promise<void> {
  return invoke("p2p_configure_paths", { authorizedRoots, downloadRoot });
}

export function storeLocalCatalog(userId: string, entries: LocalCatalogEntry[]): Promise<void> {
  return invoke("p2p_store_local_catalog", { userId, entries });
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
