// Figures for one large file changing hands on this machine (not a test: it prints figures).
// B presses DOWNLOAD on A's file in Chromium; the time to "completed" is split into waiting for
// A's offer (A's program shares the file: one read to hash it), waiting for B's resumer, the
// transfer, the verification (export and SHA-256) and the registration (own track and offer).
// Beside it, in the same run: a third member's core downloading the same ticket alone through
// its bridge, and the plain disk copy and SHA-256 of the file as the machine's floor.
//
//   node transfer.bench.mjs [MiB]        (default 1024)
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startCommunity } from "./community.mjs";
import { authoriseFromProfile, bigWave, FILLER, makeLibrary, run, signIn, until } from "./members.mjs";

const MIB = Number(process.argv[2] ?? 1024);
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
// Waits here are long, and polled finely so the parts are timed to 50 ms.
const LONG = 600000;
const FINE = 50;
const rate = (ms) => `${((MIB / ms) * 1000).toFixed(0)} MiB/s`;

function timed(cmd, args) {
  const started = performance.now();
  run(cmd, args);
  return performance.now() - started;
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
  const library = makeLibrary(alba, { "Giga.wav": bigWave(MIB) });
  const big = join(library, "Sets", "Giga.wav");
  const bytes = Number(run("stat", ["-c", "%s", big]).trim());
  await signIn(community, alba);
  await authoriseFromProfile(community, alba, library, FILLER + 1);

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
  const offer = await until("A's offer", async () => (await api(bruno, `/rest/v1/file_offers?track_id=eq.${track.id}&owner_id=eq.${alba.id}&available=eq.true&select=*`))[0], LONG, FINE);
  const offered = Date.now();
  const completedEvent = await until("B's core completing", () => events.find((e) => e.phase === "completed"), LONG, FINE);
  const ownOffer = await until("B's offer of the copy", async () => {
    const copy = (await api(bruno, `/rest/v1/tracks?owner_id=eq.${bruno.id}&blake3=eq.${offer.blake3 ?? track.blake3}&select=id`))[0];
    return copy && (await api(bruno, `/rest/v1/file_offers?owner_id=eq.${bruno.id}&track_id=eq.${copy.id}&available=eq.true&select=id`))[0];
  }, LONG, FINE);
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
