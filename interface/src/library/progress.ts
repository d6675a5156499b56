// The sync progress record in local storage: where the last or current sync stands, so that
// screens opened mid-sync (or after a restart) start from it.

export type SyncProgress = {
  active: boolean;
  percent: number; // 0 to 100
  processed: number; // non-negative
  total: number; // non-negative
  phase: string;
};

const idle: SyncProgress = { active: false, percent: 100, processed: 0, total: 0, phase: "ready" };

export function syncProgressKey(userId: string): string {
  return `djt-library-sync-progress:${userId}`;
}

const count = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) ? Math.max(0, value) : 0;

export function readSyncProgress(userId: string): SyncProgress {
  let stored: Record<string, unknown>;
  try {
    const text = localStorage.getItem(syncProgressKey(userId));
    if (text === null) return { ...idle };
    stored = JSON.parse(text);
  } catch {
    return { ...idle };
  }
  if (stored === null || typeof stored !== "object") return { ...idle };
  const percent = stored.percent;
  if (typeof percent !== "number" || !Number.isFinite(percent)) return { ...idle };
  return {
    active: stored.active === true,
    percent: Math.min(100, Math.max(0, percent)),
    processed: count(stored.processed),
    total: count(stored.total),
    phase: typeof stored.phase === "string" ? stored.phase : "ready",
  };
}

export function writeSyncProgress(userId: string, progress: SyncProgress): SyncProgress {
  try {
    localStorage.setItem(syncProgressKey(userId), JSON.stringify(progress));
  } catch {
    // A full or unavailable storage only costs the record; the sync goes on.
  }
  return progress;
}
