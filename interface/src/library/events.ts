// The library's window events. Every detail carries the member's id.
import type { SyncProgress } from "./progress";

export const SYNC_STATUS_EVENT = "djt-library-sync-status";
export const INDEX_PROGRESS_EVENT = "djt-library-index-progress";
export const FILE_SYNCED_EVENT = "djt-library-file-synced";
export const SYNC_NOW_EVENT = "djt-library-sync-now";
export const DOWNLOAD_ROOT_CHANGED_EVENT = "djt-download-root-changed";

export type SyncStatusDetail =
  | { userId: string; phase: "syncing"; resumed: boolean; progress: SyncProgress }
  | { userId: string; phase: "ready"; changed: number; progress: SyncProgress }
  | { userId: string; phase: "error"; message: string; progress: SyncProgress };

export type IndexProgressDetail = {
  userId: string;
  folderName: string;
  processed: number;
  total: number | null;
  discovered: number;
  incremental: boolean;
};

export type FileSyncedDetail = {
  userId: string;
  track: unknown;
  folderName: string;
  processed: number;
  total: null;
  discovered: number;
  incremental: boolean;
  batchSize: number;
};

export type SyncNowDetail = { userId?: string; preserveRemoved?: boolean; requestIds?: unknown[] };

export function dispatchLibraryEvent(name: string, detail: object): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// Asks the member's sync runner for a sync now.
export function requestLibrarySync(userId: string, options: Omit<SyncNowDetail, "userId"> = {}): void {
  dispatchLibraryEvent(SYNC_NOW_EVENT, { userId, ...options });
}
