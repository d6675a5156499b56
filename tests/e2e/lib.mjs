// Helpers shared by the cross-process journeys.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const chromiumPath = process.env.DJT_CHROMIUM ?? "/usr/bin/chromium";

// The flags this machine needs: no sandbox as root, no background traffic to the outside.
export const chromiumArgs = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// A private HOME with XDG folders, removed by the returned cleanup.
export function isolatedHome(prefix = "djt-e2e-") {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const env = { ...process.env, HOME: home };
  for (const [key, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"]]) {
    env[key] = join(home, sub);
    mkdirSync(env[key], { recursive: true });
  }
  return { home, env, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// Starts `dj-tarsel serve` on a free port and resolves with its printed URL.
export async function startServe(bin, env) {
  const child = spawn(bin, ["serve", "--listen", "127.0.0.1:0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("serve printed no URL")), 15000);
    lines.once("line", (line) => (clearTimeout(timer), resolve(line.trim())));
    child.once("exit", (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { child, url: new URL(url), stop: () => child.kill("SIGTERM") };
}
