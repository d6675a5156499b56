// Figures for one large file changing hands on this machine (not a test: it prints figures).
// B presses DOWNLOAD on A's file in Chromium; the time to "completed" is split into waiting for
// A's offer (A's program shares the file: one read to hash it), waiting for B's resumer, the
// transfer, the verification (export and SHA-256) and the registration (own track and offer).
// Beside it, in the same run: a third member's core downloading the same ticket alone through
// its bridge, and the plain disk copy and SHA-256 of the file as the machine's floor.
//
//   node transfer.bench.mjs [MiB]        (default 1024)
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startCommunity } from "./community.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const MIB = Number(process.argv[2] ?? 1024);
const FILLER = 1001;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const rate = (ms) => `${((MIB / ms) * 1000).toFixed(0)} MiB/s`;

function run(cmd, args) {
  const done = spawnSync(cmd, args, { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`${cmd}: ${done.stderr}`);
  return done.stdout;
}

function timed(cmd, args) {
  const started = performance.now();
  run(cmd, args);
  return performance.now() - started;
}

async function until(what, check, timeoutMs = 600000, everyMs = 50) {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

async function signIn(community, member) {
  const page = await community.open(member);
  await page.getByLabel("Correo").fill(member.email);
  await page.getByLabel("Contraseña").fill(member.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 20000 });
  return page;
}

const community = await startCommunity({
  members: [
    { name: "alba", artistName: "DJ Alba" },
    { name: "bruno", artistName: "DJ Bruno" },
    { name: "carla", artistName: "DJ Carla" },
  ],
});
try {
  const [alba, bruno, carla] = community.members;
  const api = (member, path) => community.api(path, { token: member.session.access_token }).then((r) => r.body);
  const library = join(alba.home, "música");
  run("python3", [join(here, "library/make-plain-library.py"), library, String(FILLER)]);
  mkdirSync(join(library, "Sets"));
  const big = join(library, "Sets", "Giga.wav");
  const audioSeconds = Math.ceil((MIB * 1024 * 1024) / (48000 * 2 * 2));
  run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=220:duration=${audioSeconds}`, "-ac", "2", "-ar", "48000",
                 "-c:a", "pcm_s16le", big]);
  const bytes = Number(run("stat", ["-c", "%s", big]).trim());

  const albaPage = await signIn(community, alba);
  await albaPage.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: "Profile" }).click();
  await albaPage.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await albaPage.getByLabel("Ruta de la carpeta").fill(library);
  await albaPage.getByRole("button", { name: "Aceptar" }).click();
  await albaPage.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 20000 });
  await albaPage.getByRole("button", { name: "Aceptar" }).click();
  await until("A's catalogue", async () => (await community.rpc("get_available_track_count", {}, alba.session.access_token)) > FILLER, 300000, 1000);

  // B's page, with every event of its core timed as it arrives.
  const events = [];
  const page = await community.open(bruno);
  page.on("websocket", (socket) =>
    socket.on("framereceived", (frame) => {
      const message = JSON.parse(frame.payload);
      if (message.event === "djt-transfer-progress") events.push({ at: Date.now(), ...message.payload });
    }),
  );
  await page.reload();
  await page.getByLabel("Correo").fill(bruno.email);
  await page.getByLabel("Contraseña").fill(bruno.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 20000 });
  await page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: "Search" }).click();
  await page.getByLabel("Buscar en toda la red").fill("Giga");
  await page.getByLabel("Buscar en toda la red").press("Enter");
  const row = page.locator(".result-row.online-file", { hasText: "Giga.wav" });
  await row.waitFor({ timeout: 60000 });
  const downloads = join(bruno.home, "Descargas");
  mkdirSync(downloads);

  const pressed = Date.now();
  await row.getByRole("button", { name: "DOWNLOAD" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(downloads);
  await page.getByRole("button", { name: "Aceptar" }).click();
  const track = (await api(bruno, `/rest/v1/tracks?owner_id=eq.${alba.id}&file_name=eq.Giga.wav&select=id,blake3`))[0];
  const offer = await until("A's offer", async () => (await api(bruno, `/rest/v1/file_offers?track_id=eq.${track.id}&owner_id=eq.${alba.id}&available=eq.true&select=*`))[0]);
  const offered = Date.now();
  const completedEvent = await until("B's core completing", () => events.find((e) => e.phase === "completed"));
  const ownOffer = await until("B's offer of the copy", async () => {
    const copy = (await api(bruno, `/rest/v1/tracks?owner_id=eq.${bruno.id}&blake3=eq.${offer.blake3 ?? track.blake3}&select=id`))[0];
    return copy && (await api(bruno, `/rest/v1/file_offers?owner_id=eq.${bruno.id}&track_id=eq.${copy.id}&available=eq.true&select=id`))[0];
  });
  const registered = Date.now();
  const first = events[0];
  const firstDownloading = events.find((e) => e.phase === "downloading");
  const verifying = events.find((e) => e.phase === "verifying");
  const request = (await api(bruno, `/rest/v1/transfers?receiver_id=eq.${bruno.id}&track_id=eq.${track.id}&select=*`))[0];

  // The same ticket fetched by another member's core alone, through its bridge.
  const carlaPage = await community.open(carla);
  const carlaDownloads = join(carla.home, "Descargas");
  mkdirSync(carlaDownloads);
  const alone = await carlaPage.evaluate(
    async ({ ticket, folder }) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve) => (ws.onopen = resolve));
      let id = 0;
      const waiting = new Map();
      ws.onmessage = (e) => {
        const message = JSON.parse(e.data);
        if (message.id && waiting.has(message.id)) waiting.get(message.id)(message);
      };
      const call = (cmd, args) =>
        new Promise((resolve, reject) => {
          const n = ++id;
          waiting.set(n, (m) => (m.ok ? resolve(m.result) : reject(new Error(m.error))));
          ws.send(JSON.stringify({ id: n, cmd, args }));
        });
      await call("p2p_start", {});
      await call("p2p_configure_paths", { authorizedRoots: [folder], downloadRoot: folder });
      const started = performance.now();
      const result = await call("p2p_download_file", { transferId: "bench-alone", ticket, fileName: "Giga.wav" });
      return { ms: performance.now() - started, bytes: result.bytes };
    },
    { ticket: offer.p2p_ticket, folder: carlaDownloads },
  );

  const copyTarget = join(community.root, "copy.wav");
  const copyMs = timed("cp", [big, copyTarget]);
  rmSync(copyTarget);
  const shaMs = timed("sha256sum", [big]);

  const total = Date.parse(request.completed_at) - pressed;
  console.log(`file: ${MIB} MiB (${bytes} bytes), ${FILLER + 1} tracks in A's catalogue`);
  console.log("two members, DOWNLOAD pressed in B's page:");
  console.log(`  waiting for A's offer (A's responder hashes and shares the file): ${seconds(offered - pressed)}`);
  console.log(`  waiting for B's resumer to start the fetch:                      ${seconds(first.at - offered)}`);
  console.log(`  queued in B's core until the owner answers:                      ${seconds(firstDownloading.at - first.at)}`);
  console.log(`  transfer (first "downloading" to "verifying"):                   ${seconds(verifying.at - firstDownloading.at)} (${rate(verifying.at - firstDownloading.at)})`);
  console.log(`  verification (export and SHA-256, to "completed"):               ${seconds(completedEvent.at - verifying.at)}`);
  console.log(`  registration (own track and offer in the cloud):                 ${seconds(registered - completedEvent.at)}`);
  console.log(`  DOWNLOAD to the row's "completed" (cloud clock):                 ${seconds(total)}`);
  console.log(`  DOWNLOAD to B offering the copy:                                 ${seconds(registered - pressed)}`);
  console.log("side by side, same file, same run:");
  console.log(`  core alone: p2p_download_file of the same ticket by a third member: ${seconds(alone.ms)} (${rate(alone.ms)})`);
  console.log(`  cp of the file on this disk:                                     ${seconds(copyMs)} (${rate(copyMs)})`);
  console.log(`  sha256sum of the file:                                           ${seconds(shaMs)} (${rate(shaMs)})`);
  if (!ownOffer) throw new Error("B does not offer the copy");
} finally {
  await community.stop();
}
