// What the play and download buttons of every track list do. Play finds a local file for the
// track (the member's own, an own copy of the same content, or a fresh download of the
// owner's offer) and hands it to the dock; only the newest play request may select a file or
// report. Download requests the file from its owner and shows the member the transfers.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "../foundation/bridge";
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import type { TrackRef } from "../foundation/shell/screens";
import { readDownloadRoot } from "../library/core";
import { prepareDownloadFolder } from "../library/folders";
import { entryFromOffer, entryFromTrack, type OfferRow, type TrackRow } from "../transfers/entry";
import { TRANSFER_PROGRESS_EVENT, type TransferProgress } from "../transfers/core";
import { fetchOfferedFile, isMemberConnected, queueTransferRequest, WAITING_REQUEST } from "../transfers/operations";

export type PlaybackSelection = { track: TrackRef; path: string; playbackId: number };

const NO_LOCAL_PATH = "No se encontró la ruta local de esta canción.";
const FOLDER_GONE = "La carpeta original ya no está disponible.";
const OWNER_AWAY = "El DJ no está conectado. La reproducción quedará disponible cuando vuelva.";
export { WAITING_REQUEST };
export const DOWNLOAD_QUEUED = "Descarga añadida a la espera. DJ Tarsels solicitará y preparará el archivo automáticamente.";
// How often, and how long, a play waits for an online owner to publish the file's offer.
export const OFFER_POLL_MS = 1500;
export const OFFER_WAIT_MS = 60_000;
const OFFER_LATE = "El DJ no terminó de preparar el archivo a tiempo. Quedó en Transfers y se descargará automáticamente.";

const trackName = (track: TrackRef): string => text(track.title) ?? text(track.file_name) ?? "la canción";
// Short: the dock's line has little room.
export const preparingText = (track: TrackRef) => `Preparando ${trackName(track)}…`;
export const downloadingText = (track: TrackRef) => `Descargando ${trackName(track)}…`;

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// A folder's path and a path below it, joined by exactly one "/".
export function joinLocalPath(folder: string, relative: string): string {
  return `${folder.replace(/[/\\]+$/, "")}/${relative}`;
}

// The path the dock may play: the core checks it against the member's folders and the
// download folder, which are sent to it first.
export async function resolvePlayablePath(userId: string, path: string): Promise<string> {
  const { data, error } = await cloud().from("music_folders").select("local_path").eq("owner_id", userId).eq("enabled", true);
  if (error) throw error;
  const downloadRoot = readDownloadRoot();
  const folders = ((data ?? []) as Array<{ local_path: unknown }>).map((f) => text(f.local_path)).filter((p): p is string => p !== null);
  const roots = [...new Set(downloadRoot ? [...folders, downloadRoot] : folders)];
  await invoke("p2p_start");
  await invoke("p2p_configure_paths", { authorizedRoots: roots, downloadRoot: downloadRoot ?? null });
  return invoke<string>("p2p_validate_audio_path", { path });
}

async function ownFolderPath(userId: string, folderId: unknown): Promise<string | null> {
  const { data, error } = await cloud()
    .from("music_folders")
    .select("local_path")
    .eq("id", folderId)
    .eq("owner_id", userId)
    .maybeSingle();
  if (error) throw error;
  return text((data as { local_path?: unknown } | null)?.local_path);
}

async function availableOffer(track: TrackRef): Promise<OfferRow | null> {
  const { data, error } = await cloud()
    .from("file_offers")
    .select("*, tracks(*)")
    .eq("track_id", track.id)
    .eq("owner_id", track.owner_id)
    .eq("available", true)
    .limit(1)
    .maybeSingle();
  if (error) throw error;
  return (data as OfferRow | null) ?? null;
}

async function ownCopy(userId: string, blake3: unknown): Promise<TrackRef | null> {
  if (!text(blake3)) return null;
  const { data, error } = await cloud()
    .from("tracks")
    .select("*")
    .eq("owner_id", userId)
    .eq("blake3", blake3)
    .eq("available", true)
    .not("folder_id", "is", null)
    .not("source_relative_path", "is", null)
    .limit(1)
    .maybeSingle();
  if (error) throw error;
  return (data as TrackRef | null) ?? null;
}

export function useTrackActions(userId: string, showTransfers: () => void) {
  const [selection, setSelection] = useState<PlaybackSelection | null>(null);
  const [externalError, setExternal] = useState("");
  // Whether the external line is news of progress rather than a failure.
  const [externalNotice, setExternalNotice] = useState(false);
  const setExternalError = useCallback((text: string) => {
    setExternalNotice(false);
    setExternal(text);
  }, []);
  const tell = useCallback((text: string) => {
    setExternalNotice(true);
    setExternal(text);
  }, []);
  const counter = useRef(0);
  // Transfers whose dock message should go once they complete.
  const announced = useRef(new Map<string, string>());
  const clearIfShown = useCallback((message: string) => setExternal((now) => (now === message ? "" : now)), []);

  useEffect(
    () =>
      listen<TransferProgress>(TRANSFER_PROGRESS_EVENT, (event) => {
        const { transferId, phase } = event.payload ?? ({} as TransferProgress);
        const message = announced.current.get(transferId);
        if (message === undefined || phase !== "completed") return;
        announced.current.delete(transferId);
        clearIfShown(message);
      }),
    [clearIfShown],
  );

  const onPlay = useCallback(
    (track: TrackRef) => {
      const n = ++counter.current;
      setExternalError("");
      setSelection(null);
      const select = (chosen: TrackRef, path: string) => {
        if (n === counter.current) setSelection({ track: chosen, path, playbackId: n });
      };
      const run = async () => {
        if (track.owner_id === userId) {
          const relative = text(track.source_relative_path);
          if (!text(track.folder_id) || !relative) throw new Error(NO_LOCAL_PATH);
          const folder = await ownFolderPath(userId, track.folder_id);
          if (!folder) throw new Error(FOLDER_GONE);
          return select(track, await resolvePlayablePath(userId, joinLocalPath(folder, relative)));
        }
        const copy = await ownCopy(userId, track.blake3);
        if (copy) {
          const folder = await ownFolderPath(userId, copy.folder_id);
          if (folder) return select(copy, await resolvePlayablePath(userId, joinLocalPath(folder, String(copy.source_relative_path))));
        }
        let offer = await availableOffer(track);
        let request = null;
        if (!offer) {
          // An online owner publishes the offer once asked: ask, and play as soon as it is ready.
          if (!text(track.owner_id) || !(await isMemberConnected(String(track.owner_id)))) throw new Error(OWNER_AWAY);
          if (n !== counter.current) return;
          tell(preparingText(track));
          await prepareDownloadFolder(cloud(), userId);
          request = await queueTransferRequest(userId, entryFromTrack(track as TrackRow));
          const deadline = Date.now() + OFFER_WAIT_MS;
          while (!offer) {
            if (n !== counter.current) return;
            if (Date.now() > deadline) throw new Error(OFFER_LATE);
            await new Promise((resolve) => setTimeout(resolve, OFFER_POLL_MS));
            offer = await availableOffer(track);
          }
        }
        const entry = entryFromOffer(offer);
        if (!entry) throw new Error(OWNER_AWAY);
        if (n === counter.current) tell(preparingText(track));
        const downloaded = await fetchOfferedFile(userId, entry, request);
        const path = await resolvePlayablePath(userId, downloaded.path);
        if (n !== counter.current) return;
        clearIfShown(preparingText(track));
        select(track, path);
      };
      run().catch((error) => {
        if (n === counter.current) setExternalError(toUserMessage(error));
      });
    },
    [userId, clearIfShown, setExternalError, tell],
  );

  const onDownload = useCallback(
    (track: TrackRef) => {
      setExternalError("");
      if (track.owner_id === userId) return;
      showTransfers();
      const run = async () => {
        const offer = await availableOffer(track);
        const offered = offer && entryFromOffer(offer);
        if (offered) {
          const message = downloadingText(track);
          tell(message);
          await fetchOfferedFile(userId, offered);
          clearIfShown(message);
          return;
        }
        // The resumer fetches later without asking, so the folder is chosen now, while the member is here.
        await prepareDownloadFolder(cloud(), userId);
        const request = await queueTransferRequest(userId, entryFromTrack(track as TrackRow));
        const { error } = await cloud()
          .from("transfers")
          .update({ status: "waiting", error_message: WAITING_REQUEST, updated_at: new Date().toISOString() })
          .eq("id", request.id);
        if (error) throw error;
        announced.current.set(request.id, DOWNLOAD_QUEUED);
        tell(DOWNLOAD_QUEUED);
      };
      run().catch((error) => setExternalError(toUserMessage(error)));
    },
    [userId, showTransfers, clearIfShown, setExternalError, tell],
  );

  return { selection, externalError, externalNotice, onPlay, onDownload };
}
