// A newcomer's first minute with `./scripts/run --demo`: the demo DJ (scripts/demo-member.mjs,
// its own program and headless page) comes up beside the owner; the owner, approving nobody,
// searches "demo" and downloads a track; a second start reuses the demo DJ's account and files.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bins, startCommunity } from "./community.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.DJT_SHOT_DIR ?? null;

let community;
let runtime;
let demo = null;

// The demo member as scripts/run starts it, against this community's cloud and relay.
function startDemo() {
  const child = spawn(process.execPath, [join(here, "../../scripts/demo-member.mjs"), dirname(bins.core), runtime, community.relay.address],
                      { stdio: ["ignore", "ignore", "pipe"], detached: true });
  const lines = [];
  const ready = new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      lines.push(chunk.toString());
      if (/DJ Demo is online/.test(lines.join(""))) resolve();
    });
    child.once("exit", (code) => reject(new Error(`the demo member ended (${code}): ${lines.join("")}`)));
  });
  community.track({ child, stop: () => stopDemo(child) });
  return { child, ready, lines };
}

async function stopDemo(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } }, 10000);
  await exited;
  clearTimeout(timer);
}

before(async () => {
  community = await startCommunity({ members: 0 });
  runtime = join(community.root, "runtime");
  mkdirSync(runtime);
  writeFileSync(join(runtime, "tarsels-cloud.ready"), `${JSON.stringify({ url: community.cloud.url, publishableKey: community.cloud.key })}\n`);
  symlinkSync(community.cloud.dataDir, join(runtime, "cloud"));
});
after(async () => {
  await community?.stop();
});

test("the owner finds the demo DJ's music and downloads a track", async () => {
  demo = startDemo();
  const started = Date.now();
  const owner = { ...community.owner, name: "owner", url: null };
  // The owner's own program, as ./scripts/run starts it.
  const member = await community.addMember({ name: "dueña", signUp: false });
  owner.url = member.url;
  owner.home = member.home;
  const page = await community.open(owner, { viewport: { width: 1500, height: 940 } });
  await page.getByLabel("Correo").fill(owner.email);
  await page.getByLabel("Contraseña").fill(owner.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 20000 });
  await demo.ready;

  const nav = (tab) => page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: tab }).click();
  await nav("Search");
  const input = page.getByLabel("Buscar en toda la red");
  const row = page.locator(".result-row.online-file").first();
  // The demo DJ's catalogue is published a few seconds after it signs in; on a machine busy
  // with other tests its first sync of 300 files and its presence can take minutes.
  const searchUntil = Date.now() + 240000;
  while (Date.now() < searchUntil && !(await row.isVisible())) {
    await input.fill("demo");
    await input.press("Enter");
    await row.waitFor({ timeout: 3000 }).catch(() => undefined);
  }
  if (!(await row.isVisible())) {
    const offline = await page.locator(".result-row.offline-file").count();
    assert.fail(`no online row of the demo DJ after 240 s (${offline} offline rows shown)`);
  }
  assert.match(await row.locator(".dj-link").textContent(), /DJ Demo/);
  const downloads = join(owner.home, "Descargas");
  mkdirSync(downloads);
  await row.getByRole("button", { name: "DOWNLOAD" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(downloads);
  await page.getByRole("button", { name: "Aceptar" }).click();
  await page.locator(".transfer-table-row .status-completed").first().waitFor({ timeout: 60000 });
  const took = Date.now() - started;
  console.log(`# from the start of the demo member to a completed download: ${took} ms (target: the first minute)`);
  assert.equal(readdirSync(downloads).length, 1, "the file is in the owner's download folder");
  if (shots) await page.screenshot({ path: join(shots, "demo-downloaded.png") });
});

test("a second start reuses the demo DJ's account and library", async () => {
  await stopDemo(demo.child);
  const before = readdirSync(join(runtime, "demo", "música"), { recursive: true }).length;
  demo = startDemo();
  await demo.ready;
  assert.doesNotMatch(demo.lines.join(""), /account was created|writing/);
  assert.equal(readdirSync(join(runtime, "demo", "música"), { recursive: true }).length, before);
});
