// A demo DJ for a newcomer's first minute, started by `./scripts/run --demo`: an active member
// "DJ Demo" with a generated library of 30-second tagged tracks, run by its own headless
// `dj-tarsel serve` and a headless Chromium page signed in as that member, so it publishes its
// catalogue and answers requests like any member. Everything lives under .runtime/demo and is
// reused on the next run. Stops (program and browser) on SIGTERM or SIGINT.
//
//   node scripts/demo-member.mjs BUILD_BIN_DIR RUNTIME_DIR RELAY_ADDRESS
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../tests/e2e/package.json"));
const { chromium } = require("playwright-core");

const [binDir, runtime, relay] = process.argv.slice(2);
const TRACKS = 300;
const demo = join(runtime, "demo");
const home = join(demo, "home");
const library = join(demo, "música");
const say = (line) => process.stderr.write(`demo: ${line}\n`);

const { url, publishableKey: key } = JSON.parse(readFileSync(join(runtime, "tarsels-cloud.ready"), "utf8").split("\n")[0]);

async function api(path, body, token = key) {
  const res = await fetch(url + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { apikey: key, Authorization: `Bearer ${token}`, "Content-Type": "application/json", Prefer: "resolution=merge-duplicates,return=representation" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// The account: made and approved once, its password kept private in .runtime/demo.
mkdirSync(demo, { recursive: true, mode: 0o700 });
const accountFile = join(demo, "account.json");
if (!existsSync(accountFile)) {
  const account = { email: "demo@djtarsels.local", password: randomBytes(9).toString("base64url") };
  await api("/auth/v1/signup", { email: account.email, password: account.password, data: { artist_name: "DJ Demo", professional_link: "" } });
  const activated = spawnSync(join(binDir, "tarsels-cloud"), ["admin", "activate", "--email", account.email, "--days", "3650", "--data-dir", join(runtime, "cloud")], { encoding: "utf8" });
  if (activated.status !== 0) throw new Error(`activate: ${activated.stderr}`);
  writeFileSync(accountFile, JSON.stringify(account), { mode: 0o600 });
  say("the demo DJ's account was created and approved");
}
const account = JSON.parse(readFileSync(accountFile, "utf8"));

// The library: a few hundred tagged tracks of 30 seconds (title, artist, genre, BPM and key),
// made once, so the dock, the search columns and the filters show something real.
if (!existsSync(library)) {
  say(`writing ${TRACKS} tagged tracks…`);
  const made = spawnSync(
    "/usr/bin/python3",
    [join(here, "../tests/e2e/library/make-media.py"), library, String(TRACKS), "--formats", "mp3,flac", "--seconds", "30", "--bpm-key"],
    { encoding: "utf8" },
  );
  if (made.status !== 0) throw new Error(`library: ${made.stderr}`);
}

// The demo DJ's own program, with its own HOME.
const env = { ...process.env, HOME: home, DJT_CLOUD_URL: url, DJT_CLOUD_PUBLISHABLE_KEY: key, DJT_P2P_RELAY: relay };
for (const [name, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"]]) {
  env[name] = join(home, sub);
  mkdirSync(env[name], { recursive: true });
}
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const serve = spawn(join(binDir, "dj-tarsel"), ["serve", "--listen", "127.0.0.1:0"], { env, stdio: ["ignore", "pipe", "inherit"] });
const address = await new Promise((resolve, reject) => {
  createInterface({ input: serve.stdout }).on("line", (line) => line.startsWith("http://") && resolve(line.trim()));
  serve.once("exit", (code) => reject(new Error(`dj-tarsel serve ended (${code})`)));
});

let browser = null;
async function stop() {
  await browser?.close().catch(() => undefined);
  serve.kill("SIGTERM");
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

browser = await chromium.launch({
  executablePath: process.env.DJT_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const page = await (await browser.newContext({ locale: "es-ES" })).newPage();
await page.goto(address);
await page.getByLabel("Correo").fill(account.email);
await page.getByLabel("Contraseña").fill(account.password);
await page.getByRole("button", { name: "Entrar", exact: true }).click();
await page.locator(".app-shell").waitFor({ timeout: 60000 });

// The demo folder is authorised for the demo DJ (the folder-size rule of the authorisation
// screen is for members' real libraries), then synchronised at once.
const session = await api("/auth/v1/token?grant_type=password", { email: account.email, password: account.password });
const userId = session.user.id;
await api("/rest/v1/music_folders?on_conflict=owner_id,local_path", {
  owner_id: userId,
  local_path: library,
  display_name: "Demo",
  authorization_confirmed_at: new Date().toISOString(),
  enabled: true,
}, session.access_token);
await page.evaluate((id) => window.dispatchEvent(new CustomEvent("djt-library-sync-now", { detail: { userId: id } })), userId);
say(`DJ Demo is online with ${TRACKS} tracks (search "demo"); its page answers requests`);
