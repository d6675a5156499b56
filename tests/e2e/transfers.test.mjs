// A file changes hands between two members, in Chromium, across the real programs: A authorises
// a folder; B finds A's track and presses DOWNLOAD; A's program shares it unattended; B's core
// downloads and verifies it; B owns the copy and offers it in turn. Then: a request made while
// A's program is stopped waits and completes by itself once A is back, and one cancelled
// meanwhile stays cancelled; a 200 MiB download shows its progress moving; a request over B's
// credit is refused with the cloud's message.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createReadStream, mkdirSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bins, startCommunity } from "./community.mjs";
import { startProgram } from "./lib.mjs";
import { authoriseFromProfile, bigWave, FILLER, makeLibrary, run, signIn, sleep, taggedMp3, until } from "./members.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.DJT_SHOT_DIR ?? null;
const wide = { width: 1500, height: 940 };
const BIG_MIB = 200;

let community;
let alba;
let bruno;
let library;
let downloads;
// Every message between B's page and B's core: the commands it sends, the events it receives.
const brunoFrames = { sent: [], received: [] };

async function sha256(path) {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest("hex");
}

// SQL as the cluster's superuser, for what only time or many requests would otherwise bring.
function sql(query) {
  const cluster = join(community.cloud.dataDir, "postgres");
  return run(join(here, "../../cloud/scripts/pg-cluster"), ["psql", cluster, "-t", "-A", "-c", query]).trim();
}

const asMember = (member, path) => community.api(path, { token: member.session.access_token }).then((r) => r.body);

async function shoot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, name) });
}

const nav = (page, tab) => page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: tab }).click();

async function search(page, text) {
  await nav(page, "Search");
  const input = page.getByLabel("Buscar en toda la red");
  await input.fill(text);
  await input.press("Enter");
}

const resultRow = (page, name) => page.locator(".result-row", { has: page.locator(".result-name", { hasText: name }) });

// B's transfer row for one of A's files, read with B's token.
async function transferOf(fileName) {
  const rows = await asMember(bruno, `/rest/v1/transfers?select=*,tracks!inner(file_name)&tracks.file_name=eq.${encodeURIComponent(fileName)}&receiver_id=eq.${bruno.id}&order=requested_at.desc&limit=1`);
  return Array.isArray(rows) ? rows[0] ?? null : null;
}

const progressOf = (transferId) =>
  brunoFrames.received.filter((m) => m.event === "djt-transfer-progress" && m.payload.transferId === transferId).map((m) => m.payload);

const viewRow = (page, title) => page.locator(".transfer-table-row", { has: page.locator(".transfer-names b", { hasText: title }) });

before(async () => {
  community = await startCommunity({
    members: [
      { name: "alba", artistName: "DJ Alba" },
      { name: "bruno", artistName: "DJ Bruno" },
    ],
  });
  [alba, bruno] = community.members;
  library = makeLibrary(alba, {
    "Lucero.mp3": taggedMp3("Lucero del alba", 440),
    "Marea.mp3": taggedMp3("Marea alta", 330),
    "Grande.wav": bigWave(BIG_MIB),
    "Enorme.mp3": taggedMp3("Enorme", 550),
  });
  downloads = join(bruno.home, "Descargas DJ");
  mkdirSync(downloads);

  await signIn(community, alba, wide);
  // B's page is watched from its first message on.
  const page = await community.open(bruno, { viewport: wide });
  page.on("websocket", (socket) => {
    socket.on("framesent", (frame) => brunoFrames.sent.push(JSON.parse(frame.payload)));
    socket.on("framereceived", (frame) => {
      const message = JSON.parse(frame.payload);
      if (message.event) brunoFrames.received.push(message);
    });
  });
  await page.reload();
  await page.getByLabel("Correo").fill(bruno.email);
  await page.getByLabel("Contraseña").fill(bruno.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 20000 });
});
after(async () => {
  await community?.stop();
});

test("A authorises a folder from the profile and its catalogue is published", async () => {
  await authoriseFromProfile(community, alba, library, FILLER + 4);
});

test("B downloads A's track with nobody at A's side: shared, verified, registered and offered in turn", async () => {
  const page = bruno.page;
  await search(page, "Lucero");
  const row = resultRow(page, "Lucero");
  await row.waitFor({ timeout: 15000 });
  // The directory's online set is read every 15 s.
  await page.locator(".result-row.online-file", { hasText: "Lucero" }).waitFor({ timeout: 45000 });
  assert.match(await row.locator(".dj-link").textContent(), /DJ Alba/);
  await shoot(page, "transfers-search.png");
  const pressed = Date.now();
  await row.getByRole("button", { name: "DOWNLOAD" }).click();
  // The first download asks where downloads go.
  await page.getByLabel("Ruta de la carpeta").fill(downloads);
  await page.getByRole("button", { name: "Aceptar" }).click();
  // B looks elsewhere meanwhile, so the completed download counts on the badge.
  await nav(page, "Search");

  const offerAt = await until("A's offer", async () => {
    const request = await transferOf("Lucero.mp3");
    const offers = request && (await asMember(bruno, `/rest/v1/file_offers?track_id=eq.${request.track_id}&owner_id=eq.${alba.id}&available=eq.true&select=id`));
    return offers?.length ? Date.now() : null;
  });

  const done = await until("B's completed row", async () => {
    const request = await transferOf("Lucero.mp3");
    return request?.status === "completed" ? request : null;
  }, 60000);
  const phases = progressOf(done.id).map((p) => p.phase).filter((p, i, all) => p !== all[i - 1]);
  assert.equal(phases[0], "queued");
  for (const phase of ["queued", "downloading", "verifying", "completed"]) assert.ok(phases.includes(phase), `B's core reported ${phase}: ${phases}`);
  assert.ok(phases.indexOf("verifying") < phases.indexOf("completed"));

  const [file] = readdirSync(downloads).filter((name) => name.endsWith("-Lucero.mp3"));
  assert.ok(file, "B's download folder holds the file");
  assert.equal(await sha256(join(downloads, file)), await sha256(join(library, "Sets", "Lucero.mp3")), "the same bytes as A's");

  const original = (await asMember(bruno, `/rest/v1/tracks?id=eq.${done.track_id}&select=blake3`))[0];
  const copy = await until("B's own copy", async () => (await asMember(bruno, `/rest/v1/tracks?owner_id=eq.${bruno.id}&blake3=eq.${original.blake3}&select=*`))[0]);
  assert.equal(copy.is_downloaded_copy, true);
  const offered = async () => (await asMember(bruno, `/rest/v1/file_offers?owner_id=eq.${bruno.id}&track_id=eq.${copy.id}&available=eq.true&select=id`)).length;
  await until("B's offer of the copy", offered);

  // B's library runner publishes the download folder with the copy's file time (its periodic
  // sync, one to three minutes later on this machine); the copy keeps its hash and its offer.
  const registered = Date.now();
  const synced = await until("the download folder's sync", async () => {
    const row = (await asMember(bruno, `/rest/v1/tracks?id=eq.${copy.id}&select=*`))[0];
    return row?.local_modified_at_ms ? row : null;
  }, 300000, 500);
  console.log(`# the download folder was synced ${Date.now() - registered} ms after the copy was registered`);
  assert.equal(synced.blake3, original.blake3, "the synced copy keeps its hash");
  assert.equal(synced.title, "Lucero del alba");
  assert.equal(await offered(), 1, "and its offer");

  const badge = brunoFrames.sent.filter((m) => m.cmd === "set_transfer_badge").map((m) => m.args.count);
  assert.ok(badge.includes(1), `the badge counted the download: ${badge}`);
  await nav(page, "Transfers");
  await until("the badge back to 0", () => brunoFrames.sent.filter((m) => m.cmd === "set_transfer_badge").at(-1)?.args.count === 0, 5000);
  const line = viewRow(page, "Lucero del alba");
  await line.locator(".transfer-status", { hasText: "completed" }).waitFor({ timeout: 10000 });
  await line.getByText("100%").waitFor();
  await line.getByRole("button", { name: "Reproducir Lucero del alba" }).waitFor();
  console.log(`# DOWNLOAD to completed: ${Date.parse(done.completed_at) - pressed} ms (offer after ${offerAt - pressed} ms)`);
  await shoot(page, "transfers-completed.png");
});

test("a request made while A's program is stopped waits and completes by itself once A is back; one cancelled meanwhile stays cancelled", async () => {
  // Someone asked A for "Marea" earlier, so an offer of it is already in the cloud.
  const marea = (await asMember(bruno, `/rest/v1/tracks?owner_id=eq.${alba.id}&file_name=eq.Marea.mp3&select=id`))[0];
  await community.rpc("enqueue_transfer", { p_track_id: marea.id, p_sender_id: alba.id });
  await until("A's offer of Marea", async () => (await asMember(bruno, `/rest/v1/file_offers?track_id=eq.${marea.id}&available=eq.true&select=id`)).length);

  // A quits: its page and program stop; the cloud's view of A's last heartbeat ages past the
  // 180-second presence window instead of the test waiting three minutes.
  await alba.page.context().close();
  await alba.program.stop();
  sql(`update public.dj_presence set last_seen_at = now() - interval '4 minutes' where user_id = '${alba.id}'`);

  const page = bruno.page;
  await search(page, "Marea");
  const row = resultRow(page, "Marea");
  await row.waitFor({ timeout: 15000 });
  await row.locator(".dj-link").waitFor();
  await row.getByRole("button", { name: /DOWNLOAD|EN ESPERA/ }).click();
  await page.getByText("En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva.").waitFor({ timeout: 15000 });
  const waiting = await until("the waiting row", async () => {
    const request = await transferOf("Marea.mp3");
    return request?.status === "waiting" ? request : null;
  });
  assert.equal(waiting.error_message, "DJ emisor desconectado. Continuará automáticamente cuando vuelva.");
  await nav(page, "Transfers");
  await viewRow(page, "Marea alta").getByText("En espera — el otro DJ está desconectado").waitFor({ timeout: 10000 });
  await page.getByText(/^[1-9]\d*\/20 esperando$/).waitFor();
  await shoot(page, "transfers-waiting.png");
  await sleep(12000); // two resumer passes while A is away change nothing
  assert.equal((await transferOf("Marea.mp3")).status, "waiting");

  // Meanwhile B asks for another of A's files and cancels it: it stays cancelled after A is back.
  await search(page, "Enorme");
  await resultRow(page, "Enorme.mp3").getByRole("button", { name: /DOWNLOAD|EN ESPERA/ }).click();
  const cancelLine = viewRow(page, "Enorme");
  await cancelLine.getByRole("button", { name: "Cancelar" }).click({ timeout: 15000 });
  await cancelLine.locator(".transfer-status", { hasText: "cancelled" }).waitFor();
  const cancelled = await until("the cancelled row", async () => {
    const request = await transferOf("Enorme.mp3");
    return request?.status === "cancelled" ? request : null;
  });
  assert.equal(cancelled.error_message, "Descarga cancelada por el usuario.");
  assert.equal(await cancelLine.getByRole("button", { name: "Cancelar" }).count(), 0);
  await page.getByRole("button", { name: "Cancelados" }).click();
  await shoot(page, "transfers-cancelled.png");
  await page.getByRole("button", { name: "Todos" }).click();

  // A starts again with the same HOME.
  const program = community.track(
    await startProgram(bins.core, ["serve", "--listen", "127.0.0.1:0"], {
      name: "alba",
      env: alba.env,
      ready: (line) => (line.startsWith("http://") ? line.trim() : null),
    }),
  );
  alba.program = program;
  alba.url = program.ready;
  const back = Date.now();
  await signIn(community, alba, wide);
  const done = await until("the request completing", async () => {
    const request = await transferOf("Marea.mp3");
    return request?.status === "completed" ? request : null;
  }, 60000);
  const took = Date.parse(done.completed_at) - back;
  console.log(`# completed ${took} ms after A started again (target: 30 s)`);
  await viewRow(page, "Marea alta").locator(".transfer-status", { hasText: "completed" }).waitFor({ timeout: 15000 });
  await sleep(11000); // A's responder and B's resumer leave the cancelled request alone
  assert.equal((await transferOf("Enorme.mp3")).status, "cancelled");
  assert.deepEqual(readdirSync(downloads).filter((n) => n.endsWith("Enorme.mp3")), [], "nothing written out");
});

test(`a ${BIG_MIB} MiB download shows its progress moving in the view`, async () => {
  const page = bruno.page;
  await search(page, "Grande");
  const row = resultRow(page, "Grande.wav");
  await page.locator(".result-row.online-file", { hasText: "Grande.wav" }).waitFor({ timeout: 45000 });
  await row.getByRole("button", { name: "DOWNLOAD" }).click();
  await page.locator(".transfers-page").waitFor();
  // Every percentage the row shows, sampled every 20 ms inside the page.
  await page.evaluate(() => {
    const seen = (window.__djtPercents = []);
    const timer = setInterval(() => {
      const cell = [...document.querySelectorAll(".transfer-table-row")].find((r) => r.textContent.includes("Grande.wav"));
      const text = cell?.querySelector(".transfer-percent")?.textContent;
      if (text && seen.at(-1) !== text) seen.push(text);
      if (text === "100%") clearInterval(timer);
    }, 20);
  });
  await viewRow(page, "Grande").locator(".transfer-status", { hasText: "completed" }).waitFor({ timeout: 120000 });
  const percents = (await page.evaluate(() => window.__djtPercents)).map((p) => Number.parseInt(p, 10));
  const between = percents.filter((p) => p > 0 && p < 100);
  assert.ok(between.length >= 2, `the bar moved while downloading: ${percents}`);
  assert.deepEqual([...between].sort((a, b) => a - b), between, "and only forward");
  await viewRow(page, "Grande").getByText("100%").waitFor();
});

test("a request over B's download credit is refused with the cloud's message", async () => {
  const [credit] = await community.rpc("get_my_download_credit", {}, bruno.session.access_token);
  const spend = Number(credit.available_credits);
  assert.ok(spend > 0 && spend <= 20);
  // Earlier completed downloads spend what is left.
  const filler = await asMember(bruno, `/rest/v1/tracks?owner_id=eq.${alba.id}&file_name=like.*pista*&select=id&limit=${spend + 1}`);
  sql(`insert into public.transfers (track_id, sender_id, receiver_id, status)
       select id, '${alba.id}', '${bruno.id}', 'completed' from public.tracks
        where id in (${filler.slice(0, spend).map((t) => `'${t.id}'`).join(",")})`);
  const page = bruno.page;
  await nav(page, "Transfers");
  await page.locator(".download-credit").getByText("0 disponibles").waitFor({ timeout: 35000 });
  await search(page, "pista");
  const row = page.locator(".result-row.online-file").first();
  await row.waitFor({ timeout: 45000 });
  await row.getByRole("button", { name: "DOWNLOAD" }).click();
  await page
    .getByText("No te quedan créditos de descarga. Comparte más archivos originales: 20 créditos base + 1 adicional por cada 10 archivos originales compartidos.")
    .waitFor({ timeout: 15000 });
  await shoot(page, "transfers-credit.png");
});
