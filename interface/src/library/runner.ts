// The member's library sync runner: one sync at a time, triggers that arrive meanwhile folded
// into one follow-up, refresh requests from administrators, a periodic sync and the folder watch.
import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";
import { onBridgeReconnect, watch, type UnwatchFn } from "../foundation/bridge";
import { openChannel } from "../foundation/cloud";
import { CLAIM_INTERVAL_MS, SYNC_INTERVAL_MS, WATCH_DEBOUNCE_MS, WATCH_RETRY_MS } from "./constants";
import { dispatchLibraryEvent, SYNC_NOW_EVENT, SYNC_STATUS_EVENT, type SyncNowDetail } from "./events";
import { readSyncProgress, writeSyncProgress } from "./progress";
import { synchronizeLibrary, type SyncContext } from "./sync";
import { toUserMessage } from "../foundation/errors";

// What one run needs from the world; the runner's own rules (folding, requests, progress,
// events) sit above it.
export type RunnerOperations = {
  // `onChange` is the watch's callback: the sync starts watching its folders before it scans
  // them, so a file that arrives during or right after the scan is never missed.
  synchronize(preserveRemoved: boolean, emit: SyncContext["emit"], onChange: () => void): Promise<number>;
  completeRequest(requestId: string, changed: number, failure: string | null): Promise<void>;
  markFoldersFailed(): Promise<void>;
  refreshWatch(onChange: () => void): Promise<void>;
};

export type RunLoop = {
  // Starts a run, or folds the request into the follow-up of the one in progress.
  request(): void;
  addRequests(ids: string[], preserveRemoved: boolean): void;
  stop(): void;
  // Settles when no run is in progress (for tests and shutdown).
  idle(): Promise<void>;
};

export function createRunLoop(userId: string, ops: RunnerOperations): RunLoop {
  let running: Promise<void> | null = null;
  let rerun = false;
  let stopped = false;
  let pendingIds: string[] = [];
  let preserveRemoved = false;
  const emit = (name: string, detail: object) => {
    if (!stopped) dispatchLibraryEvent(name, detail);
  };

  const runOnce = async () => {
    const before = readSyncProgress(userId);
    writeSyncProgress(userId, { ...before, active: true, phase: "checking" });
    emit(SYNC_STATUS_EVENT, { userId, phase: "syncing", resumed: before.processed > 0, progress: before });
    const taken = pendingIds;
    pendingIds = [];
    const preserve = preserveRemoved;
    preserveRemoved = false;
    try {
      const changed = await ops.synchronize(preserve, emit, request);
      await Promise.all(taken.map((id) => ops.completeRequest(id, changed, null).catch(() => undefined)));
      const now = readSyncProgress(userId);
      const progress = writeSyncProgress(userId, {
        active: false,
        percent: 100,
        processed: now.processed,
        total: now.total,
        phase: "ready",
      });
      emit(SYNC_STATUS_EVENT, { userId, phase: "ready", changed, progress });
    } catch (error) {
      const message = toUserMessage(error);
      const failed = [...taken, ...pendingIds];
      pendingIds = [];
      preserveRemoved = false;
      await Promise.all(failed.map((id) => ops.completeRequest(id, 0, message).catch(() => undefined)));
      await ops.markFoldersFailed().catch(() => undefined);
      const progress = writeSyncProgress(userId, { ...readSyncProgress(userId), active: false, phase: "error" });
      emit(SYNC_STATUS_EVENT, { userId, phase: "error", message, progress });
    }
    if (!stopped) await ops.refreshWatch(request).catch(() => undefined);
  };

  const loop = async () => {
    do {
      rerun = false;
      await runOnce();
    } while (rerun && !stopped);
  };

  function request() {
    if (stopped) return;
    if (running) {
      rerun = true;
      return;
    }
    running = loop().finally(() => {
      running = null;
    });
  }

  return {
    request,
    addRequests(ids, preserve) {
      if (preserve) preserveRemoved = true;
      pendingIds.push(...ids);
      request();
    },
    stop() {
      stopped = true;
    },
    idle: async () => {
      while (running) await running;
    },
  };
}

export type StartWatch = (paths: string[], onChange: () => void) => Promise<UnwatchFn>;

export type FolderWatcher = {
  // Watches exactly these folders; a list equal to the watched one keeps its watch.
  set(folderPaths: string[], onChange: () => void): Promise<void>;
  // The shell ended the watch (its connection was lost): watch again, then ask for a sync.
  restart(): Promise<void>;
  close(): void;
};

// One recursive watch over the member's folders that stays alive: a replacement starts before
// the old watch stops, so no change falls between them; a watch that could not start is tried
// again after `retryMs`, and once it runs after a gap `onChange` is called, because what changed
// unwatched was seen by nobody.
export function createFolderWatcher(start: StartWatch, retryMs = WATCH_RETRY_MS): FolderWatcher {
  let paths: string[] = [];
  let key = "";
  let onChange = () => {};
  let stop: UnwatchFn | null = null;
  let failed = false;
  let generation = 0;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let closed = false;

  const establish = async (afterGap: boolean) => {
    const mine = ++generation;
    if (retry) clearTimeout(retry);
    retry = null;
    failed = false;
    if (paths.length === 0) {
      stop?.();
      stop = null;
      return;
    }
    try {
      const next = await start(paths, () => onChange());
      if (closed || mine !== generation) {
        next();
        return;
      }
      const old = stop;
      stop = next;
      old?.();
      if (afterGap) onChange();
    } catch (error) {
      if (closed || mine !== generation) return;
      failed = true;
      console.warn("No se pudo vigilar las carpetas de música", error);
      retry = setTimeout(() => void establish(true), retryMs);
    }
  };

  return {
    async set(folderPaths, callback) {
      if (closed) return;
      onChange = callback;
      const sorted = [...folderPaths].sort();
      const wanted = sorted.join("\n");
      if (wanted === key && !failed) return;
      paths = sorted;
      key = wanted;
      await establish(false);
    },
    async restart() {
      if (closed || key === "") return;
      stop = null; // already ended by the shell
      await establish(true);
    },
    close() {
      closed = true;
      generation += 1;
      if (retry) clearTimeout(retry);
      retry = null;
      stop?.();
      stop = null;
    },
  };
}

// The operations of a real run: the sync against the member's cloud and core, the cloud's
// request and folder calls, and the shell's folder watch.
export function cloudOperations(
  cloud: SupabaseClient,
  userId: string,
): RunnerOperations & { unwatch(): void; rewatch(): Promise<void> } {
  const watcher = createFolderWatcher((paths, onChange) =>
    watch(paths, onChange, { recursive: true, delayMs: WATCH_DEBOUNCE_MS }),
  );
  let closed = false;
  const watchFolders = (folderPaths: string[], onChange: () => void) => watcher.set(folderPaths, onChange);
  return {
    synchronize: (preserveRemoved, emit, onChange) =>
      synchronizeLibrary(
        { cloud, userId, emit, beforeScan: (paths) => watchFolders(paths, onChange) },
        preserveRemoved,
      ),
    async completeRequest(requestId, changed, failure) {
      await cloud.rpc("complete_catalog_refresh_request", {
        p_request_id: requestId,
        p_changed_files: changed,
        p_failure_message: failure,
      });
    },
    async markFoldersFailed() {
      await cloud
        .from("music_folders")
        .update({ indexing_state: "error", last_local_update_at: new Date().toISOString() })
        .eq("owner_id", userId)
        .eq("enabled", true)
        .in("indexing_state", ["idle", "scanning", "cataloging", "preparing"]);
    },
    async refreshWatch(onChange) {
      const { data, error } = await cloud.from("music_folders").select("local_path").eq("owner_id", userId).eq("enabled", true);
      if (error || closed) return;
      await watchFolders(
        (data ?? []).map((row: { local_path: string }) => row.local_path),
        onChange,
      );
    },
    unwatch() {
      closed = true;
      watcher.close();
    },
    rewatch: () => watcher.restart(),
  };
}

// Starts the runner of a signed-in member; the returned function stops it.
export function startLibrarySyncRunner(cloud: SupabaseClient, userId: string): () => void {
  const ops = cloudOperations(cloud, userId);
  const loop = createRunLoop(userId, ops);
  const stopRewatch = onBridgeReconnect(() => void ops.rewatch());

  const claim = async () => {
    try {
      const { data, error } = await cloud.rpc("claim_catalog_refresh_requests");
      if (error || !Array.isArray(data) || data.length === 0) return;
      loop.addRequests(
        data.map((row: { request_id: unknown }) => String(row.request_id)),
        true,
      );
    } catch {
      // Claims are retried by the timer.
    }
  };

  const onSyncNow = (event: Event) => {
    const detail = ((event as CustomEvent<SyncNowDetail>).detail ?? {}) as SyncNowDetail;
    if (detail.userId !== undefined && detail.userId !== userId) return;
    const ids = Array.isArray(detail.requestIds) ? detail.requestIds.map((id) => String(id)) : [];
    loop.addRequests(ids, detail.preserveRemoved === true);
  };
  window.addEventListener(SYNC_NOW_EVENT, onSyncNow);
  const channel: RealtimeChannel = openChannel(`catalog-refresh-${userId}`, cloud)
    .on(
      "postgres_changes",
      { event: "INSERT", schema: "public", table: "catalog_refresh_requests", filter: `target_user_id=eq.${userId}` },
      () => void claim(),
    )
    .subscribe();
  const syncTimer = setInterval(() => loop.request(), SYNC_INTERVAL_MS);
  const claimTimer = setInterval(() => void claim(), CLAIM_INTERVAL_MS);
  void claim();
  loop.request();

  return () => {
    loop.stop();
    stopRewatch();
    ops.unwatch();
    clearInterval(syncTimer);
    clearInterval(claimTimer);
    void cloud.removeChannel(channel);
    window.removeEventListener(SYNC_NOW_EVENT, onSyncNow);
  };
}
