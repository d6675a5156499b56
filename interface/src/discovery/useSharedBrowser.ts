// The shared-folder browser's state. Nothing is read for a DJ until the member opens it; every
// selection or opening takes a new request number, and pages of an older request are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import type { Profile } from "../foundation/profile";
import type { SharedFileEntry } from "../transfers/entry";
import { fetchOfferedFile } from "../transfers/operations";
import { readAllPages } from "./browserRules";

export type SharedRoot = { folder_id: string; folder_name: string | null; file_count: number | null };
export type SharedDirectory = { directory_path: string; directory_name: string };
export type SharedFile = SharedFileEntry;

export const ROOTS_REFRESH_MS = 60_000;

export type FetchOutcome = "done" | "waiting" | "failed";

export function useSharedBrowser(userId: string, initialDj: Profile | null) {
  const [selectedDj, setSelectedDj] = useState<string | null>(initialDj?.id ?? null);
  const [openDj, setOpenDj] = useState<string | null>(null);
  const [roots, setRoots] = useState<SharedRoot[]>([]);
  const [openRoot, setOpenRoot] = useState<string | null>(null);
  const [directory, setDirectory] = useState("");
  const [folders, setFolders] = useState<SharedDirectory[]>([]);
  const [files, setFiles] = useState<SharedFile[]>([]);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState("");
  // Every file being fetched: one marker for the screen would re-enable the wrong button.
  const [fetching, setFetching] = useState<ReadonlySet<string>>(() => new Set());
  // How each file's last fetch ended, shown on its own button.
  const [outcomes, setOutcomes] = useState<ReadonlyMap<string, FetchOutcome>>(() => new Map());
  const counter = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      counter.current += 1; // every read in flight is now stale
    };
  }, []);

  const clearTree = useCallback(() => {
    setOpenDj(null);
    setRoots([]);
    setOpenRoot(null);
    setDirectory("");
    setFolders([]);
    setFiles([]);
  }, []);

  const selectDj = useCallback(
    (id: string) => {
      counter.current += 1;
      setSelectedDj(id);
      clearTree();
      setLoading(false);
      setMessage("");
    },
    [clearTree],
  );

  // A DJ handed over by the shell (a search row's owner).
  const initialId = initialDj?.id ?? null;
  const firstInitial = useRef(true);
  useEffect(() => {
    if (firstInitial.current) {
      firstInitial.current = false;
      return;
    }
    if (initialId === null) return;
    setSelectedDj(initialId);
    clearTree();
  }, [initialId, clearTree]);

  const readRoots = useCallback(
    (dj: string, current: () => boolean, show?: (rows: SharedRoot[]) => void) =>
      readAllPages<SharedRoot>(
        (page_offset, page_limit) => cloud().rpc("get_shared_folder_roots_page", { target_user: dj, page_offset, page_limit }),
        current,
        show,
      ),
    [],
  );

  const openDjRoots = useCallback(
    async (id: string) => {
      selectDj(id);
      const n = counter.current;
      const current = () => n === counter.current;
      setLoading(true);
      try {
        const all = await readRoots(id, current, (rows) => setRoots(rows));
        if (all === null) return;
        setOpenDj(id);
        setMessage("");
      } catch (error) {
        if (current()) setMessage(toUserMessage(error));
      }
      if (current()) setLoading(false);
    },
    [selectDj, readRoots],
  );

  // The open DJ's roots are read again every minute and replace the list once complete.
  useEffect(() => {
    if (!openDj) return;
    let live = true;
    const timer = setInterval(() => {
      readRoots(openDj, () => live).then(
        (all) => live && all !== null && setRoots(all),
        () => undefined,
      );
    }, ROOTS_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [openDj, readRoots]);

  const openDirectory = useCallback(async (folderId: string, path: string) => {
    const n = ++counter.current;
    const current = () => n === counter.current;
    setOpenRoot(folderId);
    setDirectory(path);
    setLoading(true);
    setFolders([]);
    setFiles([]);
    setMessage("");
    try {
      const gotFolders = await readAllPages<SharedDirectory>(
        (page_offset, page_limit) =>
          cloud().rpc("get_shared_directory_children_page", { target_folder: folderId, target_parent: path, page_offset, page_limit }),
        current,
        setFolders,
      );
      if (gotFolders !== null) {
        await readAllPages<SharedFile>(
          (page_offset, page_limit) =>
            cloud().rpc("get_shared_directory_files", { target_folder: folderId, target_directory: path, page_offset, page_limit }),
          current,
          setFiles,
        );
      }
      if (current()) setMessage("");
    } catch (error) {
      if (current()) setMessage(toUserMessage(error));
    }
    if (current()) setLoading(false);
  }, []);

  const fetchFile = useCallback(
    async (file: SharedFile) => {
      setFetching((now) => new Set(now).add(file.track_id));
      setMessage(`Descargando ${file.title || file.file_name || "el archivo"}… el progreso aparece en Transfers.`);
      let outcome: FetchOutcome;
      try {
        await fetchOfferedFile(userId, file);
        outcome = "done";
        if (mounted.current) setMessage("Descarga completada y compartida automáticamente desde tu nueva ubicación.");
      } catch (error) {
        const text = toUserMessage(error);
        // A request that waits for its owner is not a failure.
        outcome = /^(En espera|Solicitud enviada)/.test(text) ? "waiting" : "failed";
        if (mounted.current) setMessage(text);
      }
      if (mounted.current) setOutcomes((now) => new Map(now).set(file.track_id, outcome));
      if (mounted.current)
        setFetching((now) => {
          const rest = new Set(now);
          rest.delete(file.track_id);
          return rest;
        });
    },
    [userId],
  );

  return {
    selectedDj,
    openDj,
    roots,
    openRoot,
    directory,
    folders,
    files,
    loading,
    message,
    setMessage,
    fetching,
    outcomes,
    selectDj,
    openDjRoots,
    openDirectory,
    fetchFile,
  };
}

export type SharedBrowser = ReturnType<typeof useSharedBrowser>;
