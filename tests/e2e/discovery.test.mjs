// Finding music across a whole community, in Chromium: A authorises a folder of 2,500 files
// and a real recording, its library runner publishes them; B finds A's track by a word of its
// name and by A's DJ name, scrolls through every page, opens A's folders from a result; A
// plays its own recording in the dock, which advances and seeks.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startCommunity } from "./community.mjs";
import { scrollFrames, timeFirstRows, timeNextPage } from "./discovery-measure.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.DJT_SHOT_DIR ?? null;
const CATALOGUE = 2500;
const RECORDING = "Bachata luminosa.wav";
const wide = { width: 1500, height: 940 };

let community;
let aurora;
let bruno;
let library;

before(async () => {
  community = await startCommunity({
    members: [
      { name: "aurora", artistName: "DJ Aurora" },
      { name: "bruno", artistName: "DJ Bruno" },
    ],
  });
  [aurora, bruno] = community.members;
  library = join(aurora.home, "música");
  const made = spawnSync("python3", [join(here, "library/make-plain-library.py"), library, String(CATALOGUE)], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  mkdirSync(join(library, "Real"));
  const tone = spawnSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-ac", "1", "-ar", "22050",
                                    "-c:a", "pcm_s16le", join(library, "Real", RECORDING)], { encoding: "utf8" });
  assert.equal(tone.status, 0, tone.stderr);
  for (const member of [aurora, bruno]) {
    const page = await community.open(member, { viewport: wide });
    await page.getByLabel("Correo").fill(member.email);
    await page.getByLabel("Contraseña").fill(member.password);
    await page.getByRole("button", { name: "Entrar", exact: true }).click();
    await page.locator(".app-shell").waitFor({ timeout: 20000 });
  }
});
after(async () => {
  await community?.stop();
});

const nav = (page, tab) => page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: tab }).click();

async function shoot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, name) });
}

async function search(page, text) {
  await nav(page, "Search");
  const input = page.getByLabel("Buscar en toda la red");
  await input.fill(text);
  await input.press("Enter");
}

const rowOf = (page, name) => page.locator(".result-row", { has: page.locator(".result-name", { hasText: name }) });

test("A authorises a folder from the browser and its runner publishes the catalogue", async () => {
  const page = aurora.page;
  await nav(page, "Browser for files");
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(library);
  await page.getByRole("button", { name: "Aceptar" }).click();
  await page.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta autorizada. DJ Tarsels la indexará y vigilará automáticamente en segundo plano.").waitFor({ timeout: 20000 });
  const started = Date.now();
  let count = 0;
  while (count < CATALOGUE + 1 && Date.now() - started < 240000) {
    count = await community.rpc("get_available_track_count", {}, aurora.session.access_token);
    if (count < CATALOGUE + 1) await new Promise((r) => setTimeout(r, 1000));
  }
  assert.equal(count, CATALOGUE + 1, "every file of the folder is in the catalogue");
  console.log(`# ${count} tracks published in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await page.locator(".routing-line").getByText("1 autorizadas").waitFor();
  await shoot(page, "browser-own-routing.png");
});

test("B finds A's track by a word of its file name and by A's DJ name, with A online", async () => {
  const page = bruno.page;
  await search(page, "luminosa");
  const row = rowOf(page, RECORDING);
  await row.waitFor({ timeout: 15000 });
  // The directory's online set is read every 15 s.
  await page.locator(".result-row.online-file", { hasText: RECORDING }).waitFor({ timeout: 45000 });
  assert.match(await row.locator(".dj-link").textContent(), /●DJ Aurora/);
  assert.equal(await row.getByRole("button", { name: "DOWNLOAD" }).count(), 1);
  await page.getByText("1 resultado", { exact: true }).waitFor();
  await shoot(page, "search-word.png");

  await search(page, "Aurora");
  await page.getByRole("tab", { name: "Aurora" }).waitFor();
  await page.getByText(`100 cargados · continúa bajando`).waitFor({ timeout: 15000 });
  const owners = await page.locator(".result-row .dj-name").allTextContents();
  assert.ok(owners.length > 0 && owners.every((name) => name === "DJ Aurora"), "every row of a DJ-name search is that DJ's");
});

test("scrolling loads every page of 2,500 results once, with no repeats or gaps", async () => {
  const page = bruno.page;
  await search(page, "pista");
  await page.getByText("100 cargados · continúa bajando").waitFor({ timeout: 15000 });
  const panel = page.getByTestId("Filas de resultados");
  const seen = new Set();
  const started = Date.now();
  for (;;) {
    for (const name of await panel.locator(".result-name").allTextContents()) seen.add(name);
    const done = await page.getByText(/^Todos los resultados están visibles · /).isVisible();
    if (done && (await panel.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2))) break;
    assert.ok(Date.now() - started < 120000, `the list reached its end (saw ${seen.size})`);
    await panel.evaluate((el) => el.scrollBy(0, el.clientHeight - 58));
    await page.waitForTimeout(30);
  }
  for (const name of await panel.locator(".result-name").allTextContents()) seen.add(name);
  const loaded = await page.locator(".results-toolbar strong").textContent();
  assert.equal(loaded, `${CATALOGUE} resultados cargados`, "as many rows as tracks: nothing repeated");
  const numbers = new Set([...seen].map((n) => Number(n.slice(0, 6))));
  const missing = Array.from({ length: CATALOGUE }, (_, i) => i).filter((i) => !numbers.has(i));
  assert.deepEqual(missing, [], "no track left out");
  assert.equal(await page.locator(".count-badge").textContent(), `${CATALOGUE} resultados`);
  await shoot(page, "search-scrolled.png");

  // The benchmark's measurements, briefly (bench/discovery runs them at length).
  const frames = await scrollFrames(page, '[data-testid="Filas de resultados"]', { seconds: 1, rowsPerSecond: 200 });
  assert.ok(frames.frames > 5 && frames.scrolled > 0, JSON.stringify(frames));
  const first = await timeFirstRows(page, "Artista");
  const next = await timeNextPage(page);
  assert.ok(first > 0 && next > 0, `first rows ${first} ms, next page ${next} ms`);
  console.log(`# smoke: first rows ${first.toFixed(0)} ms, next page ${next.toFixed(0)} ms, ${frames.frames} frames (${frames.dropped} dropped)`);
});

test("a search that matches nothing says so", async () => {
  const page = bruno.page;
  await search(page, "zzqqxx");
  await page.getByText("No encontramos archivos con esa búsqueda").waitFor({ timeout: 15000 });
  await page.getByText("Prueba otro título, artista, versión o DJ.").waitFor();
});

test("B opens A from a result and walks A's folders to the file", async () => {
  const page = bruno.page;
  await search(page, "luminosa");
  await rowOf(page, RECORDING).locator(".dj-link").click();
  await page.locator(".browser-screen h1", { hasText: "Browser for files" }).waitFor();
  await page.locator(".browser-dj").getByText("DJ Aurora").waitFor();
  await page.locator(".dj-entry", { hasText: "DJ Aurora" }).dblclick();
  const root = page.locator(".root-entry", { hasText: "música" });
  await root.waitFor({ timeout: 15000 });
  assert.match(await root.textContent(), /2501 archivos · doble clic para abrir/);
  await root.dblclick();
  await page.locator(".folder-entry", { hasText: "Artista 002" }).waitFor({ timeout: 15000 });
  await page.locator(".folder-entry", { hasText: "Real" }).dblclick();
  const file = page.locator(".file-entry", { hasText: RECORDING });
  await file.waitFor({ timeout: 15000 });
  assert.equal(await file.getAttribute("title"), "Doble clic para descargar");
  assert.equal(await file.getByRole("button", { name: "DOWNLOAD" }).count(), 1);
  const crumbs = await page.getByRole("navigation", { name: "Ruta" }).getByRole("button").allTextContents();
  assert.deepEqual(crumbs, ["⌂ música", "› Real", "↻ Actualizar"]);
  await shoot(page, "browser-walk.png");
  await page.getByRole("button", { name: "Activar modo oscuro" }).click();
  await shoot(page, "browser-walk-dark.png");
  await search(page, "pista");
  await page.getByText("100 cargados · continúa bajando").waitFor({ timeout: 15000 });
  await shoot(page, "search-dark.png");
  await page.getByRole("button", { name: "Activar modo claro" }).click();
});

test("A plays its own recording: the media element advances and a seek lands", async () => {
  const page = aurora.page;
  await search(page, "luminosa");
  const row = rowOf(page, RECORDING);
  await row.getByRole("button", { name: "LOCAL" }).waitFor({ timeout: 15000 });
  await row.getByRole("button", { name: `Reproducir ${RECORDING}` }).click();
  const dock = page.locator(".player-dock");
  await dock.getByRole("button", { name: "Pausar" }).waitFor({ timeout: 15000 });
  // The dock names the track by its title (read from the file name when it has no tags).
  assert.match(await dock.locator(".player-title strong").textContent(), /luminosa/i);
  const time = () => page.evaluate(() => document.querySelector(".player-dock audio").currentTime);
  const first = await time();
  await page.waitForTimeout(1500);
  assert.ok((await time()) > first + 0.5, "playback advances");
  await dock.getByText("/ 00:20").waitFor();

  await page.getByLabel("Posición").evaluate((el) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "14");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.waitForFunction(() => document.querySelector(".player-dock audio").currentTime >= 14, null, { timeout: 5000 });
  const afterSeek = await time();
  await page.waitForTimeout(800);
  assert.ok((await time()) > afterSeek, "playback goes on after the seek");
  await dock.getByText(/^00:1[4-9] \/ 00:20$/).waitFor();
  await shoot(page, "dock-playing.png");

  await dock.getByRole("button", { name: "Pausar" }).click();
  await dock.getByRole("button", { name: "Reproducir" }).waitFor();
});

test("B's DOWNLOAD on A's track, with no offer yet, reaches the cloud's queue and waits", async () => {
  const page = bruno.page;
  await search(page, "luminosa");
  await rowOf(page, RECORDING).getByRole("button", { name: "DOWNLOAD" }).click();
  // The first download asks where downloads go.
  const downloads = join(bruno.home, "Descargas");
  mkdirSync(downloads);
  await page.getByLabel("Ruta de la carpeta").fill(downloads);
  await page.getByRole("button", { name: "Aceptar" }).click();
  await page.locator(".app-shell .top-bar h1", { hasText: "Transfers" }).waitFor();
  await page.locator(".player-dock").getByText("Descarga añadida a la espera. DJ Tarsels solicitará y preparará el archivo automáticamente.")
    .waitFor({ timeout: 15000 });
  const { body } = await community.api(`/rest/v1/transfers?select=status,sender_id&receiver_id=eq.${bruno.id}`, {
    token: bruno.session.access_token,
  });
  // A's program answers the request on its own at once, so the row may already have moved on.
  assert.equal(body.length, 1);
  assert.equal(body[0].sender_id, aurora.id);
  assert.ok(["waiting", "queued", "downloading", "verifying", "completed"].includes(body[0].status), body[0].status);
});
