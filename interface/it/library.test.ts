// The library sync, enrichment and folder operations against a real cloud and a real core.
import { linkSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { loadManifest, saveManifest } from "../src/library/core";
import { enrichLibraryMetadata } from "../src/library/enrich";
import { checkFolderSize, prepareDownloadFolder, resetFolderManifest } from "../src/library/folders";
import { cloudPublisher, type PublishCall } from "../src/library/publish";
import { startLibrarySyncRunner } from "../src/library/runner";
import { synchronizeLibrary, WithdrawalError } from "../src/library/sync";
import { cloudAndCore, makeFiles, member, taggedMp3, until, type Cloud, type Core, type Member } from "./bench";

const programs = cloudAndCore();
let cloud: Cloud;
let core: Core;
beforeAll(() => void ({ cloud, core } = programs));

async function authorize(m: Member, path: string, name: string): Promise<string> {
  const { data, error } = await m.client
    .from("music_folders")
    .upsert(
      { owner_id: m.id, local_path: path, display_name: name, authorization_confirmed_at: new Date().toISOString(), enabled: true },
      { onConflict: "owner_id,local_path" },
    )
    .select()
    .single();
  if (error) throw error;
  return data.id;
}

// A sync of one member with its publish calls recorded.
function syncer(m: Member) {
  const sizes: number[] = [];
  const real = cloudPublisher(m.client);
  const publish: PublishCall = (items, revision) => {
    sizes.push(items.length);
    return real(items, revision);
  };
  const events: Array<[string, any]> = [];
  const emit = (name: string, detail: object) => void events.push([name, detail]);
  return {
    sizes,
    events,
    run: (preserveRemoved = false) => synchronizeLibrary({ cloud: m.client, userId: m.id, emit, publish, enrich: false }, preserveRemoved),
  };
}

const count = (sql: string) => Number(cloud.psql(sql));

describe("library sync", () => {
  it("publishes a new folder in batches of 100 then 1000, keeps the manifest, and re-sends nothing unchanged", async () => {
    const m = await member(cloud, "indexa");
    const root = join(core.home, "Música");
    makeFiles(root, 1250, (i) => (i % 5 === 0 ? `Tech-House/pista ${i}.mp3` : `Sets/${i % 7}/pista ${i}.flac`));
    const folderId = await authorize(m, root, "Música");
    const s = syncer(m);

    expect(await s.run()).toBe(1250);
    expect(s.sizes).toEqual([...Array(10).fill(100), 250]);
    const tracks = `from public.tracks where owner_id = '${m.id}'`;
    expect(count(`select count(*) ${tracks} and available and catalog_visible`)).toBe(1250);
    expect(count(`select count(*) ${tracks} and genre = 'Tech House'`)).toBe(250);
    expect(cloud.psql(`select shared_subpath || '|' || audio_format ${tracks} and source_relative_path = 'Sets/1/pista 1.flac'`)).toBe("Sets/1|FLAC");
    expect(cloud.psql(`select indexing_state || ' ' || indexed_file_count || ' ' || reported_file_count from public.music_folders where id = '${folderId}'`)).toBe("ready 1250 1250");
    const manifest = await loadManifest(m.id);
    expect(manifest).toHaveLength(1250);
    expect(manifest.every((e) => e.folderId === folderId && e.available && e.scannerVersion === 6)).toBe(true);
    const synced = s.events.filter(([name]) => name === "djt-library-file-synced");
    expect(synced.map(([, d]) => d.batchSize)).toEqual([...Array(10).fill(100), 250]);
    expect(s.events.at(-1)).toEqual(["djt-library-index-progress", { userId: m.id, folderName: "Música", processed: 1250, total: 1250, discovered: 1250, incremental: false }]);

    s.sizes.length = 0;
    expect(await s.run()).toBe(0);
    expect(s.sizes).toEqual([]);

    const gone = manifest.slice(0, 10).map((e) => e.sourceRelativePath);
    for (const path of gone) rmSync(join(root, path));
    makeFiles(root, 3, (i) => `Nuevas/nueva ${i}.wav`);
    expect(await s.run()).toBe(3);
    expect(s.sizes).toEqual([3]);
    expect(count(`select count(*) ${tracks} and not available and not catalog_visible`)).toBe(10);
    const after = await loadManifest(m.id);
    expect(after).toHaveLength(1243);
    expect(after.some((e) => gone.includes(e.sourceRelativePath))).toBe(false);
  });

  it("keeps removed files for a refresh request, and keeps the entries of a withdrawal the cloud refused", async () => {
    const m = await member(cloud, "retira");
    const root = join(core.home, "Retiro");
    const files = makeFiles(root, 120, (i) => `${i}.mp3`);
    await authorize(m, root, "Retiro");
    const s = syncer(m);
    await s.run();
    const available = () => count(`select count(*) from public.tracks where owner_id = '${m.id}' and available`);

    for (const file of files.slice(0, 5)) rmSync(file);
    expect(await s.run(true)).toBe(0);
    expect(available()).toBe(120);
    expect(await loadManifest(m.id)).toHaveLength(120);

    cloud.psql("revoke update (available, catalog_visible, updated_at) on public.tracks from authenticated");
    try {
      await expect(s.run()).rejects.toBeInstanceOf(WithdrawalError);
    } finally {
      cloud.psql("grant update (available, catalog_visible, updated_at) on public.tracks to authenticated");
    }
    expect(available()).toBe(120);
    expect(await loadManifest(m.id)).toHaveLength(120);

    await s.run();
    expect(available()).toBe(115);
    expect(await loadManifest(m.id)).toHaveLength(115);
  });

  it("carries manifests of several pages across the bridge and back unchanged", async () => {
    const m = await member(cloud, "paginas");
    for (const size of [10_000, 12_345]) {
      const entries = Array.from({ length: size }, (_, i) => ({
        trackId: `t-${i}`,
        folderId: `f-${i % 3}`,
        sourceRelativePath: `Ñ/${i} "x".mp3`,
        bytes: i,
        modifiedAtMs: 1_700_000_000_000 + i,
        genre: i % 2 ? null : "House",
        available: i % 5 !== 0,
        offered: i % 7 === 0,
        scannerVersion: 6,
      }));
      await saveManifest(m.id, entries);
      expect(await loadManifest(m.id)).toEqual(entries);
    }
  });

  it("rebuilds an empty manifest from the cloud instead of publishing everything again", async () => {
    const m = await member(cloud, "reconstruye");
    const root = join(core.home, "Reconstruye");
    makeFiles(root, 130, (i) => `${i}.m4a`);
    await authorize(m, root, "Reconstruye");
    const s = syncer(m);
    await s.run();
    await saveManifest(m.id, []);
    s.sizes.length = 0;
    expect(await s.run()).toBe(0);
    expect(s.sizes).toEqual([]);
    const rebuilt = await loadManifest(m.id);
    expect(rebuilt).toHaveLength(130);
  });
});

describe("the runner", () => {
  it("syncs at start, claims an administrator's refresh request, and follows the folder watch", async () => {
    const m = await member(cloud, "corredor");
    const root = join(core.home, "Corredor");
    const files = makeFiles(root, 150, (i) => `Salsa/${i}.mp3`);
    await authorize(m, root, "Corredor");
    const statuses: any[] = [];
    const record = (e: Event) => statuses.push((e as CustomEvent).detail);
    window.addEventListener("djt-library-sync-status", record);
    const stop = startLibrarySyncRunner(m.client, m.id);
    try {
      await until(() => statuses.find((s) => s.phase === "ready"));
      expect(statuses.find((s) => s.phase === "ready").changed).toBe(150);

      const request = cloud.psql(`insert into public.catalog_refresh_requests (target_user_id) values ('${m.id}') returning id`).split("\n")[0];
      // Claimed through the realtime notice (well before the 30 s claim timer) and completed.
      await until(() => cloud.psql(`select status from public.catalog_refresh_requests where id = '${request}'`) === "completed", 20_000);
      expect(cloud.psql(`select changed_files || coalesce(failure_message, '') from public.catalog_refresh_requests where id = '${request}'`)).toBe("0");

      const before = statuses.length;
      makeFiles(root, 2, (i) => `Salsa/nueva ${i}.mp3`);
      const next = await until(() => statuses.slice(before).find((s) => s.phase === "ready" && s.changed === 2), 30_000);
      expect(next.userId).toBe(m.id);
      rmSync(files[0]);
      await until(() => count(`select count(*) from public.tracks where owner_id = '${m.id}' and available`) === 151, 30_000);
    } finally {
      stop();
      window.removeEventListener("djt-library-sync-status", record);
    }
  });
  it("sees a finished download in a download folder prepared while it runs, long before the periodic sync", async () => {
    const m = await member(cloud, "bajadas");
    const music = join(core.home, "Bajadas música");
    makeFiles(music, 5, (i) => `${i}.mp3`);
    await authorize(m, music, "Bajadas música");
    const downloads = join(core.home, "Bajadas");
    mkdirSync(downloads);
    localStorage.setItem("djt-download-root", downloads);
    const statuses: any[] = [];
    const record = (e: Event) => statuses.push((e as CustomEvent).detail);
    window.addEventListener("djt-library-sync-status", record);
    const stop = startLibrarySyncRunner(m.client, m.id);
    try {
      await until(() => statuses.find((s) => s.phase === "ready"));
      // The first DOWNLOAD makes the download folder one of the member's music folders; the
      // core then writes the file elsewhere and links it into place.
      const folderId = await prepareDownloadFolder(m.client, m.id, false);
      const staging = join(core.home, "exports");
      mkdirSync(staging);
      writeFileSync(join(staging, "tmp"), taggedMp3({ title: "Bajada" }));
      linkSync(join(staging, "tmp"), join(downloads, "0123456789ab-Bajada.mp3"));
      const published = `select count(*) from public.tracks where folder_id = '${folderId}' and source_relative_path = '0123456789ab-Bajada.mp3' and available`;
      await until(() => count(published) === 1, 20_000);
    } finally {
      stop();
      window.removeEventListener("djt-library-sync-status", record);
      localStorage.removeItem("djt-download-root");
    }
  });
});

describe("enrichment", () => {
  it("fills title, artist and genre from the tags, splitting pages over the cloud's body limit", async () => {
    const m = await member(cloud, "etiquetas");
    const root = join(core.home, "Etiquetas");
    const comment = "Ñ".repeat(2500); // 5000 bytes: 250 of them pass the 1 MiB body limit
    makeFiles(root, 300, (i) => `${String(i).padStart(3, "0")}.mp3`, (i) =>
      taggedMp3({ title: `Título ${i}`, artist: `Artista ${i % 3}`, genre: "Merengue", comment }),
    );
    await authorize(m, root, "Etiquetas");
    await syncer(m).run();
    await enrichLibraryMetadata(m.client, m.id, 0);
    const tracks = `from public.tracks where owner_id = '${m.id}'`;
    expect(count(`select count(*) ${tracks} and metadata_origin = 'embedded:id3' and genre = 'Merengue'`)).toBe(300);
    expect(cloud.psql(`select title || '|' || artist ${tracks} and source_relative_path = '007.mp3'`)).toBe("Título 7|Artista 1");
  });
});

describe("folder operations", () => {
  it("refuses a folder of exactly 1000 media files and accepts 1001", async () => {
    const root = join(core.home, "Mil");
    makeFiles(root, 1000, (i) => `${i}.mp3`);
    await expect(checkFolderSize(root)).rejects.toThrow(
      "La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: 1000.",
    );
    makeFiles(root, 1, () => "otra.wav");
    expect(await checkFolderSize(root)).toBe(1001);
  });

  it("prepares the download folder as a shared music folder and resets only its manifest entries", async () => {
    const m = await member(cloud, "descargas");
    localStorage.removeItem("djt-download-root");
    await expect(prepareDownloadFolder(m.client, m.id, false)).rejects.toThrow(
      "Debes seleccionar una carpeta de DOWNLOAD antes de descargar.",
    );
    const downloads = join(core.home, "Descargas");
    makeFiles(downloads, 1, () => "bajada.mp3");
    const music = join(core.home, "Propia");
    makeFiles(music, 2, (i) => `${i}.mp3`);
    const musicId = await authorize(m, music, "Propia");
    await syncer(m).run();
    localStorage.setItem("djt-download-root", downloads);

    const id = await prepareDownloadFolder(m.client, m.id, false);
    expect(cloud.psql(`select display_name || ' ' || enabled from public.music_folders where id = '${id}'`)).toBe("Descargas compartidas true");
    expect(await prepareDownloadFolder(m.client, m.id, false)).toBe(id);
    await syncer(m).run();
    expect(count(`select count(*) from public.tracks where folder_id = '${id}'`)).toBe(1);

    await resetFolderManifest(m.id, id);
    const entries = await loadManifest(m.id);
    expect(entries.filter((e) => e.folderId === id).map((e) => [e.available, e.offered, e.scannerVersion])).toEqual([[false, false, 0]]);
    expect(entries.filter((e) => e.folderId === musicId).every((e) => e.available && e.scannerVersion === 6)).toBe(true);
  });
});
