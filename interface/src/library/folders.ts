// The member's smaller folder operations: the download folder, the size check of a folder to
// authorise, the manifest reset of a newly authorised folder, and the authorisation itself.
import type { SupabaseClient } from "@supabase/supabase-js";
import { open } from "../foundation/bridge";
import { confirmDialog } from "../foundation/dialogs";
import { DOWNLOAD_FOLDER_NAME, DOWNLOAD_ROOT_KEY, MIN_FOLDER_MEDIA_FILES } from "./constants";
import {
  configurePaths,
  countMediaFiles,
  loadManifest,
  readDownloadRoot,
  saveManifest,
  startPeerNode,
} from "./core";
import { DOWNLOAD_ROOT_CHANGED_EVENT, dispatchLibraryEvent, requestLibrarySync } from "./events";
import { writeSyncProgress } from "./progress";
import { toUserMessage } from "../foundation/errors";

// Said before the member chooses, wherever a folder can be authorised.
export const FOLDER_SIZE_RULE = "Cada carpeta autorizada debe contener más de 1000 archivos de audio o video compatibles.";

export async function checkFolderSize(path: string): Promise<number> {
  const count = await countMediaFiles(path);
  if (count < MIN_FOLDER_MEDIA_FILES)
    throw new Error(
      `La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: ${count}.`,
    );
  return count;
}

// Marks every manifest entry of the folder as unpublished, so the next sync publishes it all.
export async function resetFolderManifest(userId: string, folderId: string): Promise<void> {
  const entries = await loadManifest(userId);
  await saveManifest(
    userId,
    entries.map((e) => (e.folderId === folderId ? { ...e, available: false, offered: false, scannerVersion: 0 } : e)),
  );
}

type FolderRow = { id: string; local_path: string; enabled: boolean };

// The member's enabled music folders, oldest first, as the screens list them.
export async function readEnabledFolders<T = Record<string, unknown>>(cloud: SupabaseClient, userId: string): Promise<T[]> {
  const { data, error } = await cloud
    .from("music_folders")
    .select("*")
    .eq("owner_id", userId)
    .eq("enabled", true)
    .order("created_at", { ascending: true });
  if (error) throw error;
  return (data ?? []) as T[];
}

function upsertFolder(cloud: SupabaseClient, userId: string, path: string, displayName: string) {
  return cloud
    .from("music_folders")
    .upsert(
      {
        owner_id: userId,
        local_path: path,
        display_name: displayName,
        authorization_confirmed_at: new Date().toISOString(),
        enabled: true,
      },
      { onConflict: "owner_id,local_path" },
    )
    .select()
    .single();
}

// Makes sure a download folder is chosen, is one of the member's music folders and is known to
// the core; answers its folder id.
export async function prepareDownloadFolder(cloud: SupabaseClient, userId: string, mayAsk = true): Promise<string> {
  let root = readDownloadRoot();
  if (!root && mayAsk) {
    const chosen = await open({
      directory: true,
      multiple: false,
      title: "Selecciona dónde guardar tus descargas de DJ Tarsels",
    });
    if (typeof chosen === "string" && chosen) {
      localStorage.setItem(DOWNLOAD_ROOT_KEY, chosen);
      dispatchLibraryEvent(DOWNLOAD_ROOT_CHANGED_EVENT, { userId, path: chosen });
      root = chosen;
    }
  }
  if (!root) throw new Error("Debes seleccionar una carpeta de DOWNLOAD antes de descargar.");

  const all = await cloud.from("music_folders").select("*").eq("owner_id", userId);
  if (all.error) throw all.error;
  const folders = (all.data ?? []) as FolderRow[];
  let row = folders.find((f) => f.enabled && f.local_path === root);
  const added = !row;
  if (!row) {
    const made = await upsertFolder(cloud, userId, root, DOWNLOAD_FOLDER_NAME);
    if (made.error) throw made.error;
    row = made.data as FolderRow;
    await resetFolderManifest(userId, row.id);
  }
  await startPeerNode();
  const roots = [...new Set([...folders.filter((f) => f.enabled).map((f) => f.local_path), root])];
  await configurePaths(roots, root);
  // A new music folder: the runner's sync starts watching it, so the file the core is about to
  // place there is published when it lands instead of at the next periodic sync.
  if (added) requestLibrarySync(userId);
  return row.id;
}

// The authorisation of a music folder, as the profile and the folder browser run it: choose,
// check its size, confirm, record it, reset its manifest entries and start a sync. `say`
// shows each step's text; `reload` reads the screen's folder list again before the last one.
export async function authorizeMusicFolder(
  cloud: SupabaseClient,
  userId: string,
  say: (text: string) => void,
  reload: () => Promise<void>,
  doneText: string,
): Promise<boolean> {
  const chosen = await open({
    directory: true,
    multiple: false,
    title: "Autorizar carpeta con tu música de DJ (más de 1000 archivos compatibles)",
  });
  if (typeof chosen !== "string" || !chosen) return false;
  say("Comprobando que la carpeta tenga más de 1000 archivos compatibles…");
  try {
    await checkFolderSize(chosen);
  } catch (error) {
    say(toUserMessage(error));
    return false;
  }
  const agreed = await confirmDialog(
    "Confirmo que esta carpeta contiene versiones propias o material que estoy autorizado a compartir con DJs verificados.",
  );
  if (!agreed) return false;
  const displayName = chosen.split(/[/\\]/).filter((piece) => piece !== "").pop() || "Música";
  const made = await upsertFolder(cloud, userId, chosen, displayName);
  if (made.error) {
    say(toUserMessage(made.error));
    return false;
  }
  try {
    await resetFolderManifest(userId, (made.data as FolderRow).id);
  } catch (error) {
    say(toUserMessage(error));
    return false;
  }
  writeSyncProgress(userId, { active: true, percent: 0, processed: 0, total: 0, phase: "syncing" });
  await reload().catch(() => undefined);
  say(doneText);
  requestLibrarySync(userId);
  return true;
}
