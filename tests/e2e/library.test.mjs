// A member's library end to end, in Chromium on the full-stack bench: the profile authorises a
// folder of real tagged media files, the page's sync runner publishes it in batches, enriches it
// from the tags, follows the disk through the folder watch, survives a restart without sending
// anything again and answers an administrator's refresh request; a folder of exactly 1000 files
// is refused; a new photo reaches another member's sidebar.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, renameSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bins, startCommunity } from "./community.mjs";
import { startProgram } from "./lib.mjs";
import { run, until } from "./members.mjs";
import { enterShell, openTab, shoot } from "./pages.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const FILES = 2500;
const GENRES = ["Merengue", "Salsa", "Bachata", "Dembow", "House", "Reggaetón", "Tech House"];

let community, ana, beto, music;
before(async () => {
  community = await startCommunity({
    members: [
      { name: "ana", artistName: "DJ Ana" },
      { name: "beto", artistName: "DJ Beto" },
    ],
  });
  [ana, beto] = community.members;
  music = join(ana.home, "Música DJ");
  makeMedia(music, FILES);
  makeMedia(join(beto.home, "Mil"), 1000);
});
after(async () => {
  await community?.stop();
});

function makeMedia(folder, count, start = 0) {
  run("/usr/bin/python3", [join(here, "library/make-media.py"), folder, String(count), "--start", String(start)]);
}

// SQL as the cluster's superuser.
function sql(query) {
  const cluster = join(community.cloud.dataDir, "postgres");
  return run(join(here, "../../cloud/scripts/pg-cluster"), ["psql", cluster, "-t", "-A", "-c", query]).trim();
}

const tracks = (member, where = "true") =>
  Number(sql(`select count(*) from public.tracks where owner_id = '${member.id}' and ${where}`));

// The member's page, signed in, with the size of every publish call and every sync status kept.
async function signedIn(member) {
  // Wide enough for the rail, which narrower windows leave out.
  const page = await community.open(member, { viewport: { width: 1600, height: 900 } });
  member.publishSizes = [];
  member.statuses = [];
  member.calls = [];
  member.console = [];
  page.on("console", (m) => m.type() !== "log" && member.console.push(`${new Date().toISOString()} ${m.type()}: ${m.text()}`));
  page.on("request", (request) => {
    const url = request.url();
    if (request.method() === "POST" && url.includes("/rest/v1/rpc/publish_inventory_batch"))
      member.publishSizes.push(JSON.parse(request.postData() ?? "{}").items?.length ?? -1);
    if (request.method() === "PATCH" && url.includes("/rest/v1/tracks?")) member.calls.push({ kind: "withdraw", at: Date.now() });
    if (url.includes("/rest/v1/rpc/complete_catalog_refresh_request")) member.calls.push({ kind: "complete", at: Date.now() });
  });
  await page.exposeFunction("__syncStatus", (detail) => member.statuses.push({ ...detail, at: Date.now() }));
  await page.evaluate(() =>
    window.addEventListener("djt-library-sync-status", (e) => window.__syncStatus(e.detail)),
  );
  // The page's periodic sync (every 60 s) can be held, so that a test knows which sync it saw.
  await page.evaluate((period) => {
    const periodic = (window.__periodicSync = { held: false, timers: 0 });
    const setInterval = window.setInterval.bind(window);
    window.setInterval = (fn, ms, ...args) => {
      if (ms !== period || typeof fn !== "function") return setInterval(fn, ms, ...args);
      periodic.timers++;
      return setInterval(() => periodic.held || fn(...args), ms);
    };
  }, 60_000);
  await enterShell(page, member);
  await openTab(page, "Profile");
  await page.locator(".profile-screen").getByRole("heading", { name: "Profile", level: 1 }).waitFor();
  return page;
}

// The member's next sync status of `phase` after `since`.
const nextStatus = (member, phase, since, timeoutMs) =>
  until(`a "${phase}" sync status`, () => {
    const found = member.statuses.find((s) => s.at > since && (s.phase === phase || s.phase === "error"));
    if (found?.phase === "error") throw new Error(`sync failed: ${found.message}`);
    return found;
  }, timeoutMs, 100);

// Chooses a folder with the page's own chooser.
async function chooseFolder(page, folder) {
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(folder);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
}

// On a failure: the sync statuses since `since` and the end of the page's console.
function explain(member, since) {
  console.log(`# sync statuses: ${JSON.stringify(member.statuses.filter((s) => s.at >= since).map(({ phase, changed: n, message, resumed, at }) => ({ phase, n, message, resumed, after: at - since })))}`);
  console.log(`# page console: ${member.console.slice(-15).join("\n# ")}`);
}

let page;

test("an authorised folder of 2500 tagged files is published in batches and enriched from its tags", async () => {
  page = await signedIn(ana);
  await shoot(page, "library-profile-empty");
  const started = Date.now();
  await chooseFolder(page, music);
  await page.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 30000 });
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta autorizada. La sincronización automática comenzó.").waitFor({ timeout: 20000 });
  await shoot(page, "library-profile-syncing");
  await until("a catalogue of 2500", () => tracks(ana, "available") === FILES, 180000, 500);
  const ready = await nextStatus(ana, "ready", started, 60000);
  console.log(`# first sync of ${FILES} files: ${ready.at - started} ms after the folder was chosen`);
  try {
    assert.deepEqual(ana.publishSizes, [...Array(10).fill(100), 1000, 500]);
  } catch (error) {
    explain(ana, started);
    throw error;
  }
  await page.locator(".library-status-line", { hasText: "Carpetas al día" }).waitFor({ timeout: 30000 });
  await page.locator(".sync-meter", { hasText: "Sincronizado" }).waitFor();

  // Enrichment fills title, artist and genre from each format's own tags.
  await until("the enrichment", () => tracks(ana, "metadata_origin = 'filename'") === 0, 120000, 500);
  for (const [i, origin] of [[0, "embedded:id3"], [1, "embedded:vorbis"], [2, "embedded:riff"], [3, "embedded:mp4"], [2498, "embedded:riff"]]) {
    const ext = ["mp3", "flac", "wav", "m4a"][i % 4];
    const path = `${ext.toUpperCase()}/pista ${String(i).padStart(5, "0")}.${ext}`;
    assert.equal(
      sql(`select concat_ws('|', title, artist, genre, metadata_origin) from public.tracks where owner_id = '${ana.id}' and source_relative_path = '${path}'`),
      `Título ${i}|Artista ${i % 7}|${GENRES[i % 7]}|${origin}`,
      path,
    );
  }
  assert.equal(tracks(ana, "title like 'Título %' and artist like 'Artista %'"), FILES);
  await shoot(page, "library-profile-synced");
});

test("the folder watch: 10 files deleted and 3 added are withdrawn and published by the sync it starts", async () => {
  const mp3s = readdirSync(join(music, "MP3")).sort().slice(0, 10);
  ana.publishSizes.length = 0;
  // With the periodic sync held, only the watch can start the sync that follows the change.
  assert.ok(await page.evaluate(() => window.__periodicSync.timers > 0), "the periodic sync's timer is the one held");
  await page.evaluate(() => (window.__periodicSync.held = true));
  const changed = Date.now();
  for (const name of mp3s) rmSync(join(music, "MP3", name));
  // Made elsewhere and moved in whole, as a file manager does.
  const staging = join(ana.home, "nuevas");
  makeMedia(staging, 3, 100000);
  for (const ext of ["MP3", "FLAC", "WAV"]) for (const name of readdirSync(join(staging, ext))) renameSync(join(staging, ext, name), join(music, ext, name));
  await until("10 withdrawn and 3 published", () => tracks(ana, "not available") === 10 && tracks(ana, "available") === FILES - 7, 40000, 250).catch((error) => {
    explain(ana, changed);
    throw error;
  });
  console.log(`# the watch's sync withdrew 10 and published 3 files ${Date.now() - changed} ms after the change`);
  // The watch may fire once or twice while the files change; either way 3 files are sent.
  const sent = () => ana.publishSizes.reduce((a, b) => a + b, 0);
  await until("the page's publish calls", () => sent() >= 3, 10000, 100);
  // A sync asked for now runs after any the change still had coming: once it is ready, so are they.
  const asked = Date.now();
  await page.evaluate((userId) => window.dispatchEvent(new CustomEvent("djt-library-sync-now", { detail: { userId } })), ana.id);
  const ours = await until("the sync asked for", () => ana.statuses.find((s) => s.phase === "syncing" && s.at > asked), 60000, 100);
  await nextStatus(ana, "ready", ours.at, 60000);
  assert.equal(sent(), 3);
  assert.equal(tracks(ana, "not available and source_relative_path like 'MP3/%' and not catalog_visible"), 10);
  await page.evaluate(() => (window.__periodicSync.held = false));
});

test("a restart of the member's program sends nothing again for the unchanged files", async () => {
  await ana.program.stop();
  await page.context().close();
  ana.program = community.track(
    await startProgram(bins.core, ["serve", "--listen", "127.0.0.1:0"], {
      name: "ana-again",
      env: ana.env,
      ready: (line) => (line.startsWith("http://") ? line.trim() : null),
    }),
  );
  ana.url = ana.program.ready;
  const since = Date.now();
  page = await signedIn(ana);
  const ready = await nextStatus(ana, "ready", since, 90000);
  assert.equal(ready.changed, 0);
  assert.deepEqual(ana.publishSizes, []);
  assert.equal(tracks(ana, "available"), FILES - 7);
});

test("an administrator's refresh request is claimed and completed without withdrawing anything", async () => {
  const flac = readdirSync(join(music, "FLAC")).sort()[0];
  rmSync(join(music, "FLAC", flac));
  // Claimed through the realtime notice, so its sync usually starts before the watch's.
  const asked = Date.now();
  await community.rpc("admin_request_catalog_refresh", { target_user: ana.id });
  await until("the request completed", () =>
    sql(`select string_agg(status || ':' || changed_files || ':' || coalesce(failure_message, ''), ',') from public.catalog_refresh_requests where target_user_id = '${ana.id}'`) === "completed:0:", 60000, 250);
  const completed = await until("the page's completion call", () => ana.calls.find((c) => c.kind === "complete" && c.at >= asked));
  const run = ana.statuses.filter((s) => s.phase === "syncing" && s.at >= asked && s.at <= completed.at).at(-1);
  assert.ok(run, "a sync ran for the request");
  assert.deepEqual(ana.calls.filter((c) => c.kind === "withdraw" && c.at > run.at && c.at < completed.at), []);
  // The watch's own sync withdraws the file, as it does any deletion.
  await until("the watch's withdrawal", () => tracks(ana, "not available") === 11, 40000, 250);
});

test("a folder of exactly 1000 media files is refused with the count", async () => {
  const betoPage = await signedIn(beto);
  await chooseFolder(betoPage, join(beto.home, "Mil"));
  await betoPage
    .getByText("La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: 1000.")
    .waitFor({ timeout: 60000 });
  await shoot(betoPage, "library-profile-refused");
  assert.equal(sql(`select count(*) from public.music_folders where owner_id = '${beto.id}'`), "0");
  beto.page = betoPage;
});

test("a new profile photo is uploaded, saved, and shows in another member's sidebar", async () => {
  const photo = join(ana.home, "foto.PNG");
  run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x7138c7:s=64x64", "-frames:v", "1", "-f", "image2", "-c:v", "png", photo]);
  await page.getByRole("button", { name: "Cambiar foto" }).click();
  await page.getByLabel("Ruta del archivo").fill(photo);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.locator(".photo-editor img").waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Guardar perfil" }).click();
  await page.getByText("Perfil actualizado.").waitFor({ timeout: 20000 });
  await shoot(page, "library-profile-photo");
  const stored = sql(`select photo_url from public.profiles where id = '${ana.id}'`);
  assert.match(stored, /\/storage\/v1\/object\/sign\/profile-photos\/.+token=/);

  await beto.page.reload();
  await beto.page.locator(".app-shell").waitFor({ timeout: 30000 });
  await openTab(beto.page, "Profile");
  const img = beto.page.locator(`.rail-members img[alt="DJ Ana"]`);
  await img.waitFor({ timeout: 60000 });
  assert.equal(await img.getAttribute("src"), stored);
  await until("the photo's pixels", () => img.evaluate((el) => el.complete && el.naturalWidth === 64), 20000);
  await shoot(beto.page, "library-sidebar-photo");
});
