// A member's library end to end: the profile authorises a folder of real tagged media files,
// the page's sync runner publishes it in batches, enriches it from the tags, follows the disk,
// survives a restart without sending anything again, answers an administrator's refresh
// request; a folder of exactly 1000 files is refused; a new photo reaches another member.
// Long (a few minutes): DJT_E2E_SHORT=1 leaves it out.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync, readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startCommunity, bins } from "./community.mjs";
import { startProgram } from "./lib.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const short = process.env.DJT_E2E_SHORT === "1";
const FILES = 2500;

let community, ana, beto;
before(async () => {
  if (short) return;
  community = await startCommunity({ members: 2 });
  [ana, beto] = community.members;
});
after(() => community?.stop());

function psql(sql) {
  const conninfo = `host=${join(community.cloud.dataDir, "postgres")} port=5432 user=postgres dbname=postgres`;
  const r = spawnSync("psql", ["-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", conninfo], { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
  return r.stdout.trim();
}

function makeMedia(folder, count, start = 0) {
  const r = spawnSync("/usr/bin/python3", [join(here, "library/make-media.py"), folder, String(count), "--start", String(start)], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

async function until(check, timeoutMs = 120_000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not met in ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The member's page, signed in, with every publish call's size recorded.
async function signedIn(member) {
  const page = await community.open(member);
  member.publishSizes = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().includes("/rest/v1/rpc/publish_inventory_batch"))
      member.publishSizes.push(JSON.parse(request.postData() ?? "{}").items?.length ?? -1);
  });
  await page.getByLabel("Correo").fill(member.email);
  await page.getByLabel("Contraseña").fill(member.password);
  await page.getByRole("button", { name: "Entrar" }).click();
  await page.getByRole("button", { name: /Profile/ }).click();
  await page.getByRole("heading", { name: "Profile", level: 1 }).waitFor();
  return page;
}

// Chooses a folder with the page's own chooser and confirms the rights question.
async function authorize(page, folder) {
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(folder);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
}

const tracks = (member, where = "true") =>
  Number(psql(`select count(*) from public.tracks where owner_id = '${member.id}' and ${where}`));

test("a member's library: publish, enrich, follow the disk, restart, refresh, refuse 1000, photo", { skip: short }, async () => {
  const music = join(ana.home, "Música DJ");
  makeMedia(music, FILES);
  let page = await signedIn(ana);

  await authorize(page, music);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click(); // the rights confirmation
  await page.getByText("Carpeta autorizada. La sincronización automática comenzó.").waitFor();
  await until(() => tracks(ana, "available") === FILES, 240_000, "catalogue of 2500");
  await page.getByText("Carpetas al día").waitFor({ timeout: 60_000 });
  assert.deepEqual(ana.publishSizes, [...Array(10).fill(100), 1000, 500]);

  // Enrichment fills title, artist and genre from each format's tags.
  await until(() => tracks(ana, "metadata_origin = 'filename'") === 0, 240_000, "enrichment");
  for (const [file, origin] of [["MP3/pista 00000.mp3", "embedded:id3"], ["FLAC/pista 00001.flac", "embedded:vorbis"], ["WAV/pista 00002.wav", "embedded:riff"], ["M4A/pista 00003.m4a", "embedded:mp4"]]) {
    const i = Number(file.match(/(\d{5})/)[1]);
    const genre = ["Merengue", "Salsa", "Bachata", "Dembow", "House", "Reggaetón", "Tech House"][i % 7];
    assert.equal(psql(`select concat_ws('|', title, artist, genre, metadata_origin) from public.tracks where owner_id = '${ana.id}' and source_relative_path = '${file}'`), `Título ${i}|Artista ${i % 7}|${genre}|${origin}`, file);
  }

  // The watch: 10 files deleted and 3 added are withdrawn and published on the next sync.
  const mp3s = readdirSync(join(music, "MP3")).sort().slice(0, 10);
  for (const name of mp3s) rmSync(join(music, "MP3", name));
  makeMedia(music, 3, 100_000);
  ana.publishSizes.length = 0;
  await until(() => tracks(ana, "not available") === 10 && tracks(ana, "available") === FILES - 7, 60_000, "withdraw 10, publish 3");
  // The watch may fire once or twice while the files appear; either way 3 files are sent.
  assert.equal(ana.publishSizes.reduce((a, b) => a + b, 0), 3);

  // A restart of the member's program sends nothing for the unchanged files.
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
  page = await signedIn(ana);
  await page.getByText("Carpetas al día").waitFor({ timeout: 120_000 });
  assert.deepEqual(ana.publishSizes, []);

  // An administrator's refresh request is claimed and completed; nothing is withdrawn.
  rmSync(join(music, "FLAC", readdirSync(join(music, "FLAC")).sort()[0]));
  await community.rpc("admin_request_catalog_refresh", { target_user: ana.id }); // throws on an error answer
  await until(() => psql(`select string_agg(status, ',') from public.catalog_refresh_requests where target_user_id = '${ana.id}'`) === "completed", 90_000, "refresh request completed");
  assert.equal(tracks(ana, "not available"), 10);

  // A folder of exactly 1000 media files is refused.
  const small = join(beto.home, "Mil");
  makeMedia(small, 1000);
  const betoPage = await signedIn(beto);
  await authorize(betoPage, small);
  await betoPage.getByText("La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: 1000.").waitFor({ timeout: 60_000 });
  assert.equal(Number(psql(`select count(*) from public.music_folders where owner_id = '${beto.id}'`)), 0);

  // A new photo, saved, shows in the other member's page.
  const photo = join(ana.home, "foto.PNG");
  const png = spawnSync("convert", ["-size", "64x64", "xc:#7138c7", `png:${photo}`]);
  assert.equal(png.status, 0);
  await page.getByRole("button", { name: "Cambiar foto" }).click();
  await page.getByLabel("Ruta del archivo").fill(photo);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.locator(".photo-editor img").waitFor();
  await page.getByRole("button", { name: "Guardar perfil" }).click();
  await page.getByText("Perfil actualizado.").waitFor();
  const stored = psql(`select photo_url from public.profiles where id = '${ana.id}'`);
  assert.match(stored, /profile-photos\/.*\/profile-\d+\.png\?token=/);
  await betoPage.reload();
  const img = betoPage.locator(`img[alt="${ana.artistName}"]`).first();
  await img.waitFor({ timeout: 60_000 });
  assert.equal(await img.getAttribute("src"), stored);
  assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth === 64));
});
