// The member's own routing on the browser screen: the download folder, the authorised music
// folders with their sync meter, and the authorisation of a new folder.
import { useCallback, useEffect, useRef, useState } from "react";
import { open } from "../foundation/bridge";
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { DOWNLOAD_ROOT_KEY } from "../library/constants";
import { configurePaths, readDownloadRoot, startPeerNode } from "../library/core";
import { DOWNLOAD_ROOT_CHANGED_EVENT, FILE_SYNCED_EVENT, INDEX_PROGRESS_EVENT, SYNC_STATUS_EVENT } from "../library/events";
import { authorizeMusicFolder, readEnabledFolders } from "../library/folders";
import { useSyncMeter } from "../library/hooks";

export type MusicFolder = {
  id: string;
  display_name: string | null;
  local_path: string | null;
  enabled: boolean;
  created_at: string | null;
  reported_file_count: number | null;
  ready_file_count: number | null;
  browser_visible: boolean | null;
  indexing_state: string | null;
};

type EventDetail = { userId?: string; phase?: string; batchSize?: number; processed?: number | null; total?: number | null; path?: string };

// Whether a library event means the folder list may have changed.
export function foldersMayHaveChanged(name: string, detail: EventDetail): boolean {
  if (name === SYNC_STATUS_EVENT) return detail.phase === "ready";
  return (detail.batchSize ?? 0) > 1 || (typeof detail.total === "number" && detail.total > 0 && detail.processed === detail.total);
}

const enabledFolders = (userId: string) => readEnabledFolders<MusicFolder>(cloud(), userId);

// What each of the two routing lines reports appears beside its own button.
export type RoutingNotes = { download: string; upload: string };

export function useBrowserRouting(userId: string) {
  const [folders, setFolders] = useState<MusicFolder[]>([]);
  const [notes, setNotes] = useState<RoutingNotes>({ download: "", upload: "" });
  const [downloadRoot, setDownloadRoot] = useState<string | null>(readDownloadRoot);
  const meter = useSyncMeter(userId);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const note = useCallback(
    (line: keyof RoutingNotes) => (text: string) => {
      if (mounted.current) setNotes((now) => ({ ...now, [line]: text }));
    },
    [],
  );

  const loadFolders = useCallback(async () => {
    const rows = await enabledFolders(userId);
    if (mounted.current) setFolders(rows);
  }, [userId]);

  useEffect(() => {
    loadFolders().catch(() => undefined);
    const reload = (event: Event) => {
      const detail = (event as CustomEvent<EventDetail>).detail;
      if (detail?.userId !== userId) return;
      if (foldersMayHaveChanged(event.type, detail)) loadFolders().catch(() => undefined);
    };
    const rootChanged = (event: Event) => {
      const path = (event as CustomEvent<EventDetail>).detail?.path;
      if (typeof path === "string") setDownloadRoot(path);
    };
    const names = [SYNC_STATUS_EVENT, FILE_SYNCED_EVENT, INDEX_PROGRESS_EVENT];
    for (const name of names) window.addEventListener(name, reload);
    window.addEventListener(DOWNLOAD_ROOT_CHANGED_EVENT, rootChanged);
    return () => {
      for (const name of names) window.removeEventListener(name, reload);
      window.removeEventListener(DOWNLOAD_ROOT_CHANGED_EVENT, rootChanged);
    };
  }, [userId, loadFolders]);

  const chooseDownloadFolder = useCallback(async () => {
    const tell = note("download");
    try {
      const chosen = await open({ directory: true, multiple: false, title: "Carpeta de descargas de DJ Tarsels" });
      if (typeof chosen !== "string" || !chosen) return;
      localStorage.setItem(DOWNLOAD_ROOT_KEY, chosen);
      if (mounted.current) setDownloadRoot(chosen);
      const paths = (await enabledFolders(userId)).map((f) => f.local_path).filter((p): p is string => Boolean(p));
      await startPeerNode();
      await configurePaths([...new Set([...paths, chosen])], chosen);
      tell("Carpeta de descargas guardada permanentemente.");
    } catch (error) {
      tell(toUserMessage(error));
    }
  }, [userId, note]);

  const authorize = useCallback(async () => {
    const tell = note("upload");
    try {
      await authorizeMusicFolder(
        cloud(),
        userId,
        tell,
        loadFolders,
        "Carpeta autorizada. DJ Tarsels la indexará y vigilará automáticamente en segundo plano.",
      );
    } catch (error) {
      tell(toUserMessage(error));
    }
  }, [userId, note, loadFolders]);

  return { folders, downloadRoot, meter, notes, chooseDownloadFolder, authorize };
}
