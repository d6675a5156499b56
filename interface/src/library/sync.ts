// One synchronisation of a member's enabled music folders: scan each against the manifest,
// publish what is new or changed, withdraw what disappeared, and keep the manifest, the local
// catalogue store and the folder statistics in step.
import type { SupabaseClient } from "@supabase/supabase-js";
import {
  CLIENT_SCANNER_VERSION,
  CLOUD_PAGE_SIZE,
  FOLDER_STATS_EVERY,
  LARGE_PUBLISH_BATCH,
  LOCAL_CATALOG_FLUSH,
  MANIFEST_SAVE_EVERY,
  PUBLISH_BATCH_SWITCH,
  REMOVAL_CHUNK,
  SMALL_PUBLISH_BATCH,
} from "./constants";
import {
  configurePaths,
  loadManifest,
  readDownloadRoot,
  saveManifest,
  storeLocalCatalog,
  storeLocalFolderStats,
  type DeltaScanResult,
  type LocalAudioFile,
  type LocalCatalogEntry,
  type ManifestEntry,
} from "./core";
import { enrichLibraryMetadata } from "./enrich";
import { FILE_SYNCED_EVENT, INDEX_PROGRESS_EVENT } from "./events";
import { guessGenreFromPath } from "./genre";
import { readSyncProgress, writeSyncProgress } from "./progress";
import { cloudPublisher, publishWithSplitRetry, type PublishCall, type PublishItem, type PublishedRow } from "./publish";
import { runIncrementalScan } from "./scan";
import { forEachInSlices } from "./slices";

export type MusicFolder = {
  id: string;
  local_path: string;
  display_name: string | null;
  indexing_state: string | null;
  indexed_file_count: number | null;
};

export type SyncContext = {
  cloud: SupabaseClient;
  userId: string;
  // Window events; a stopped runner passes one that drops them.
  emit: (name: string, detail: object) => void;
  publish?: PublishCall;
  // Tag enrichment after the sync; tests of the sync alone leave it out.
  enrich?: boolean;
  // Time spent per phase, in ms (the benchmark reads it).
  phases?: Map<string, number>;
  // Called with the enabled folders' paths once the core may read them and before any is
  // scanned (the runner starts its folder watch there); its failure does not stop the sync.
  beforeScan?: (folderPaths: string[]) => Promise<void>;
};

// A withdrawal the cloud did not take: its manifest entries stay, so the next sync tries again.
export class WithdrawalError extends Error {
  constructor(readonly reason: unknown, readonly files: number) {
    const text = (reason as { message?: unknown } | null)?.message;
    super(typeof text === "string" ? text : String(reason));
  }
}

export const manifestKey = (folderId: string, relativePath: string) => `${folderId}\n${relativePath}`;

// The path below the folder, "/" separated. Folder paths come from the chooser, canonical, so
// a scanned path begins with its folder's path.
export function relativePathBelow(folderPath: string, filePath: string): string {
  const base = folderPath.replace(/[/\\]+$/, "");
  return filePath
    .slice(base.length)
    .split(/[/\\]/)
    .filter((piece) => piece !== "")
    .join("/");
}

export function audioFormatOf(fileName: string): string | null {
  const dot = fileName.lastIndexOf(".");
  if (dot < 0 || dot === fileName.length - 1) return null;
  return fileName.slice(dot + 1).toUpperCase();
}

export function publishItemFor(
  folderId: string,
  file: LocalAudioFile,
  relativePath: string,
  knownGenre: string | null | undefined,
): PublishItem {
  const cut = relativePath.lastIndexOf("/");
  return {
    folder_id: folderId,
    catalog_visible: true,
    source_relative_path: relativePath,
    shared_subpath: cut < 0 ? "" : relativePath.slice(0, cut),
    local_modified_at_ms: file.modifiedAtMs,
    file_name: file.fileName,
    genre: knownGenre || guessGenreFromPath(file.path),
    audio_format: audioFormatOf(file.fileName),
    bytes: file.bytes,
  };
}

// All rows of a query, read in pages.
async function readAllPages<T>(page: (from: number, to: number) => PromiseLike<{ data: T[] | null; error: unknown }>): Promise<T[]> {
  const rows: T[] = [];
  for (let from = 0; ; from += CLOUD_PAGE_SIZE) {
    const { data, error } = await page(from, from + CLOUD_PAGE_SIZE - 1);
    if (error) throw error;
    rows.push(...(data ?? []));
    if (!data || data.length < CLOUD_PAGE_SIZE) return rows;
  }
}

type TrackRow = {
  id: string;
  folder_id: string | null;
  source_relative_path: string | null;
  bytes: number | string | null;
  local_modified_at_ms: number | string | null;
  genre: string | null;
  available: boolean;
};

// The manifest rebuilt from what the cloud holds of the member, when the local one is empty.
async function manifestFromCloud(cloud: SupabaseClient, userId: string): Promise<ManifestEntry[]> {
  const [tracks, offers] = await Promise.all([
    readAllPages<TrackRow>((from, to) =>
      cloud.from("tracks").select("*").eq("owner_id", userId).order("created_at", { ascending: false }).range(from, to),
    ),
    readAllPages<{ track_id: string }>((from, to) =>
      cloud.from("file_offers").select("track_id").eq("owner_id", userId).order("track_id").range(from, to),
    ),
  ]);
  const offered = new Set(offers.map((o) => o.track_id));
  return tracks
    .filter((t) => t.folder_id && t.source_relative_path)
    .map((t) => ({
      trackId: t.id,
      folderId: t.folder_id!,
      sourceRelativePath: t.source_relative_path!,
      bytes: Number(t.bytes ?? 0),
      modifiedAtMs: Number(t.local_modified_at_ms ?? 0),
      genre: t.genre ?? null,
      available: t.available,
      offered: offered.has(t.id),
      scannerVersion: 0,
    }));
}

export function enabledFoldersQuery(cloud: SupabaseClient, userId: string) {
  return cloud.from("music_folders").select("*").eq("owner_id", userId).eq("enabled", true);
}

// Folders still to be indexed first, then the smallest.
export function syncOrder(folders: MusicFolder[]): MusicFolder[] {
  return [...folders].sort((a, b) => {
    const aReady = a.indexing_state === "ready" ? 1 : 0;
    const bReady = b.indexing_state === "ready" ? 1 : 0;
    return aReady - bReady || (a.indexed_file_count ?? 0) - (b.indexed_file_count ?? 0);
  });
}

// The synchronisation in progress of each member: a second request while one runs gets it.
const running = new Map<string, Promise<number>>();

export function synchronizeLibrary(ctx: SyncContext, preserveRemoved: boolean): Promise<number> {
  const current = running.get(ctx.userId);
  if (current) return current;
  const sync = synchronize(ctx, preserveRemoved).finally(() => running.delete(ctx.userId));
  running.set(ctx.userId, sync);
  return sync;
}

async function synchronize(ctx: SyncContext, preserveRemoved: boolean): Promise<number> {
  const { cloud, userId, phases } = ctx;
  const time = async <T>(phase: string, work: () => Promise<T>): Promise<T> => {
    if (!phases) return work();
    const start = performance.now();
    try {
      return await work();
    } finally {
      phases.set(phase, (phases.get(phase) ?? 0) + performance.now() - start);
    }
  };
  const [folderRead, loaded] = await Promise.all([
    enabledFoldersQuery(cloud, userId),
    time("manifest load", () => loadManifest(userId)),
  ]);
  if (folderRead.error) throw folderRead.error;
  const folders = (folderRead.data ?? []) as MusicFolder[];
  if (folders.length === 0) return 0;

  const enabled = new Set(folders.map((f) => f.id));
  let entries = loaded.filter((e) => enabled.has(e.folderId));
  if (entries.length !== loaded.length) await saveManifest(userId, entries);
  if (entries.length === 0) {
    entries = await time("manifest rebuild", () => manifestFromCloud(cloud, userId));
    if (entries.length > 0) await saveManifest(userId, entries);
  }

  const downloadRoot = readDownloadRoot();
  const roots = [...new Set([...folders.map((f) => f.local_path), ...(downloadRoot ? [downloadRoot] : [])])];
  await configurePaths(roots, downloadRoot);
  await ctx.beforeScan?.(folders.map((f) => f.local_path)).catch(() => undefined);

  const manifest = new Map<string, ManifestEntry>();
  await time("manifest map", () =>
    forEachInSlices(entries, (e) => manifest.set(manifestKey(e.folderId, e.sourceRelativePath), e)),
  );
  // Saves write the whole map; one that would write what the file already holds is skipped
  // (a re-sync of an unchanged library would otherwise rewrite it three times).
  let unsaved = false;
  const save = async () => {
    if (!unsaved) return;
    unsaved = false;
    try {
      await time("manifest", async () => {
        const all: ManifestEntry[] = [];
        await forEachInSlices(manifest.values(), (e) => all.push(e));
        await saveManifest(userId, all);
      });
    } catch (error) {
      unsaved = true;
      throw error;
    }
  };
  const publish = ctx.publish ?? cloudPublisher(cloud);
  let changed = 0;
  const withdrawalFailures: WithdrawalError[] = [];

  for (const folder of syncOrder(folders)) {
    const folderName = folder.display_name ?? "";
    const baseline = new Map<string, ManifestEntry>();
    await forEachInSlices(manifest.values(), (e) => {
      if (e.folderId === folder.id) baseline.set(e.sourceRelativePath, e);
    });
    const incremental = baseline.size > 0;
    const revision = Date.now();
    let discovered = 0;
    let processed = 0;
    let queue: Array<{ item: PublishItem; file: LocalAudioFile; relativePath: string }> = [];
    let chain: Promise<void> = Promise.resolve();
    let pendingLocal: LocalCatalogEntry[] = [];
    let sinceSave = 0;
    let processedAtLastReport = 0;

    const reportStats = (indexed: number, ready: number, state: string) => time("statistics", async () => {
      const stats = { folderId: folder.id, discovered, indexed, ready, revision, state };
      await Promise.all([
        storeLocalFolderStats(userId, stats),
        cloud
          .rpc("update_folder_index_stats", {
            target_folder: folder.id,
            p_discovered: discovered,
            p_indexed: indexed,
            p_ready: ready,
            p_state: state,
            p_revision: revision,
          })
          .then(({ error }) => {
            if (error) throw error;
          }),
      ]);
    });

    const publishBatch = async (batch: typeof queue) => {
      const rows: PublishedRow[] = await time("publish", () =>
        publishWithSplitRetry(publish, batch.map((q) => q.item), revision),
      );
      const queued = new Map(batch.map((q) => [q.relativePath, q]));
      const prepared: LocalCatalogEntry[] = [];
      for (const row of rows) {
        changed += 1;
        processed += 1;
        const source = row.source_relative_path ? queued.get(row.source_relative_path) : undefined;
        if (!row.folder_id || !row.source_relative_path || !source) continue;
        const offered = row.catalog_state === "ready";
        unsaved = true;
        manifest.set(manifestKey(row.folder_id, row.source_relative_path), {
          trackId: row.id,
          folderId: row.folder_id,
          sourceRelativePath: row.source_relative_path,
          bytes: Number(row.bytes),
          modifiedAtMs: Number(row.local_modified_at_ms ?? 0),
          genre: row.genre ?? null,
          available: true,
          offered,
          scannerVersion: CLIENT_SCANNER_VERSION,
        });
        prepared.push({
          folderId: row.folder_id,
          sourceRelativePath: row.source_relative_path,
          file: source.file,
          catalogState: offered ? "ready" : "cataloged",
        });
      }
      pendingLocal.push(...prepared);
      if (pendingLocal.length >= LOCAL_CATALOG_FLUSH) {
        const flush = pendingLocal;
        pendingLocal = [];
        await time("catalogue store", () => storeLocalCatalog(userId, flush));
      }
      sinceSave += prepared.length;
      if (sinceSave >= MANIFEST_SAVE_EVERY) {
        sinceSave = 0;
        await save();
      }
      if (processedAtLastReport === 0 || processed - processedAtLastReport >= FOLDER_STATS_EVERY) {
        processedAtLastReport = processed;
        const count = Math.max(baseline.size, processed);
        await reportStats(count, count, "cataloging");
      }
      if (rows.length > 0) {
        ctx.emit(FILE_SYNCED_EVENT, {
          userId,
          track: rows[rows.length - 1],
          folderName,
          processed,
          total: null,
          discovered,
          incremental,
          batchSize: rows.length,
        });
      }
    };

    // Publish calls of one pass run strictly one after another.
    const publishQueued = () => {
      const batch = queue;
      queue = [];
      chain = chain.then(() => publishBatch(batch));
      return chain;
    };

    let readyInBaseline = 0;
    for (const e of baseline.values()) if (e.offered) readyInBaseline += 1;
    await reportStats(baseline.size, readyInBaseline, "scanning");

    const result: DeltaScanResult = await runIncrementalScan(
      folder.local_path,
      userId,
      folder.id,
      async (file) => {
        discovered += 1;
        const relativePath = relativePathBelow(folder.local_path, file.path);
        const item = publishItemFor(folder.id, file, relativePath, baseline.get(relativePath)?.genre);
        queue.push({ item, file, relativePath });
        if (queue.length >= (processed < PUBLISH_BATCH_SWITCH ? SMALL_PUBLISH_BATCH : LARGE_PUBLISH_BATCH))
          await publishQueued();
      },
      (scanned) => {
        const stored = readSyncProgress(userId).percent;
        writeSyncProgress(userId, {
          active: true,
          percent: incremental ? stored : Math.min(95, scanned > 0 ? Math.max(1, stored) : stored),
          processed: scanned,
          total: 0,
          phase: incremental ? "checking" : "syncing",
        });
        ctx.emit(INDEX_PROGRESS_EVENT, { userId, folderName, processed: scanned, total: null, discovered: scanned, incremental });
      },
      (ms) => phases?.set("core scan", (phases.get("core scan") ?? 0) + ms),
    );

    if (queue.length > 0) publishQueued();
    await chain;
    const rest = pendingLocal;
    if (rest.length > 0) await time("catalogue store", () => storeLocalCatalog(userId, rest));
    pendingLocal = [];
    const total = Number(result.total) || 0;
    discovered = total;
    await reportStats(total, total, "ready");
    writeSyncProgress(userId, { active: false, percent: 100, processed: total, total, phase: "ready" });
    ctx.emit(INDEX_PROGRESS_EVENT, { userId, folderName, processed: total, total, discovered: total, incremental });
    await save();

    const removed = (result.removedRelativePaths ?? []).filter((path) => baseline.has(path));
    if (!preserveRemoved && removed.length > 0) {
      const failure = await time("withdrawal", () => withdraw(cloud, userId, folder.id, removed, baseline, manifest));
      unsaved = true;
      if (failure) withdrawalFailures.push(failure);
    }
    // Not examined: a missed time stamp costs nothing.
    await Promise.resolve(
      cloud.from("music_folders").update({ last_scan_at: new Date().toISOString() }).eq("id", folder.id),
    ).catch(() => undefined);
    await save();
  }

  await save();
  if (ctx.enrich !== false) {
    enrichLibraryMetadata(cloud, userId).catch((error) => console.warn("Metadata background enrichment failed", error));
  }
  // A failed withdrawal leaves its entries in the manifest; the sync reports the failure so
  // the member sees it and the next sync sends the withdrawal again.
  if (withdrawalFailures.length > 0) throw withdrawalFailures[0];
  return changed;
}

// Takes deleted files out of the catalogue, REMOVAL_CHUNK at a time. Only chunks the cloud
// accepted leave the manifest.
async function withdraw(
  cloud: SupabaseClient,
  userId: string,
  folderId: string,
  removed: string[],
  baseline: Map<string, ManifestEntry>,
  manifest: Map<string, ManifestEntry>,
): Promise<WithdrawalError | null> {
  let failure: WithdrawalError | null = null;
  let kept = 0;
  for (let start = 0; start < removed.length; start += REMOVAL_CHUNK) {
    const paths = removed.slice(start, start + REMOVAL_CHUNK);
    const ids = paths.map((path) => baseline.get(path)!.trackId);
    const now = new Date().toISOString();
    const outcomes = await Promise.allSettled([
      cloud.from("tracks").update({ available: false, catalog_visible: false, updated_at: now }).in("id", ids),
      cloud.from("file_offers").update({ available: false }).in("track_id", ids).eq("owner_id", userId),
    ]);
    const error = outcomes
      .map((o) => (o.status === "rejected" ? o.reason : o.value.error))
      .find((e) => e !== null && e !== undefined);
    if (error) {
      kept += paths.length;
      failure = new WithdrawalError(error, kept);
      console.warn("No se pudieron retirar archivos eliminados del catálogo", error);
      continue;
    }
    for (const path of paths) manifest.delete(manifestKey(folderId, path));
  }
  return failure;
}
