// The library's hooks for the shell and the screens.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useEffect, useState } from "react";
import { FILE_SYNCED_EVENT, INDEX_PROGRESS_EVENT, SYNC_STATUS_EVENT } from "./events";
import { readSyncProgress, writeSyncProgress, type SyncProgress } from "./progress";
import { startLibrarySyncRunner } from "./runner";

// The sync runner of the signed-in member; it shows nothing.
export function useLibrarySyncRunner(cloud: SupabaseClient, userId: string | null | undefined): void {
  useEffect(() => {
    if (!userId) return;
    return startLibrarySyncRunner(cloud, userId);
  }, [cloud, userId]);
}

type LibraryEventDetail = {
  userId?: string;
  phase?: string;
  progress?: SyncProgress;
  processed?: number | null;
  total?: number | null;
  discovered?: number | null;
  incremental?: boolean;
  batchSize?: number;
};

// State folded from the library's window events of one member. Events are folded as they
// come; the screen renders at most once per 50 ms, so a burst of scan progress (hundreds of
// events a second) costs a few renders.
function useLibraryEvents<T>(userId: string, initial: () => T, fold: (state: T, name: string, detail: LibraryEventDetail) => T): T {
  const [shown, setShown] = useState(initial);
  useEffect(() => {
    let state = shown;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const handler = (event: Event) => {
      const detail = (event as CustomEvent<LibraryEventDetail>).detail;
      if (!detail || detail.userId !== userId) return;
      state = fold(state, event.type, detail);
      timer ??= setTimeout(() => {
        timer = null;
        setShown(state);
      }, 50);
    };
    const names = [SYNC_STATUS_EVENT, FILE_SYNCED_EVENT, INDEX_PROGRESS_EVENT];
    for (const name of names) window.addEventListener(name, handler);
    return () => {
      for (const name of names) window.removeEventListener(name, handler);
      if (timer !== null) clearTimeout(timer);
    };
    // The fold is fixed for a hook's use; the state starts from what is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);
  return shown;
}

// The sync meter: where the running (or last) sync stands, from the progress record and the
// library's events.
export function nextSyncMeter(meter: SyncProgress, name: string, detail: LibraryEventDetail): SyncProgress {
  if (name === SYNC_STATUS_EVENT) {
    if (detail.progress) return detail.progress;
    return detail.phase === "syncing" ? { ...meter, active: true } : meter;
  }
  if (detail.incremental) {
    return { ...meter, active: true, ...(typeof detail.processed === "number" ? { processed: detail.processed } : {}) };
  }
  const processed = detail.processed ?? 0;
  const divisor = detail.total || Math.max(detail.discovered ?? 0, detail.processed ?? 0) || 1;
  let percent = Math.round((processed / divisor) * 100);
  if (!detail.total) percent = Math.min(95, percent);
  return { active: true, percent, processed, total: detail.total ?? 0, phase: "syncing" };
}

export function useSyncMeter(userId: string): SyncProgress {
  return useLibraryEvents(
    userId,
    () => readSyncProgress(userId),
    (meter, name, detail) => {
      const next = nextSyncMeter(meter, name, detail);
      if (name !== SYNC_STATUS_EVENT && !detail.incremental) writeSyncProgress(userId, next);
      return next;
    },
  );
}
