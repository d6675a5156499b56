// Helpers shared by the cross-process journeys.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import http from "node:http";

export const chromiumPath = process.env.DJT_CHROMIUM ?? "/usr/bin/chromium";

// The flags this machine needs: no sandbox as root, no background traffic to the outside.
export const chromiumArgs = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// The environment of a program whose HOME and XDG folders are `home` (created here).
export function homeEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const [key, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"]]) {
    env[key] = join(home, sub);
    mkdirSync(env[key], { recursive: true });
  }
  return env;
}

// A private HOME with XDG folders, removed by the returned cleanup.
export function isolatedHome(prefix = "djt-e2e-") {
  const home = mkdtempSync(join(tmpdir(), prefix));
  return { home, env: homeEnv(home), cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// Starts a program in a process group of its own and waits until `ready(line)` returns a
// value for a line of its `stream` ("stdout" or "stderr"); every line goes to this process's
// stderr when `log` is set, and the last 40 are kept for error messages (`output()`). `ready`
// may also be null: the program counts as started at once. `stdin: "pipe"` keeps its input open. Resolves with {child, ready, stop}, where
// stop() ends the whole group (SIGTERM, SIGKILL after `graceMs`) and waits for the program.
export async function startProgram(bin, args, { name = bin, env = process.env, stream = "stdout", ready, log = false,
                                                timeoutMs = 30000, graceMs = 10000, stdin = "ignore" } = {}) {
  const child = spawn(bin, args, { env, detached: true, stdio: [stdin, "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
  const tail = [];
  const forward = (which) => {
    const lines = createInterface({ input: child[which] });
    lines.on("line", (line) => {
      tail.push(line);
      if (tail.length > 40) tail.shift();
      if (log) process.stderr.write(`[${name}] ${line}\n`);
    });
    return lines;
  };
  const watched = forward(stream);
  forward(stream === "stdout" ? "stderr" : "stdout");
  const value = await new Promise((resolve, reject) => {
    if (!ready) return resolve(true);
    const timer = setTimeout(() => reject(new Error(`${name} was not ready within ${timeoutMs} ms:\n${tail.join("\n")}`)), timeoutMs);
    const onLine = (line) => {
      const got = ready(line);
      if (got === null || got === undefined) return;
      clearTimeout(timer);
      watched.off("line", onLine);
      resolve(got);
    };
    watched.on("line", onLine);
    exited.then((status) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${status}) before it was ready:\n${tail.join("\n")}`));
    });
  }).catch((error) => {
    signalGroup(child.pid, "SIGKILL");
    throw error;
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return exited;
    signalGroup(child.pid, "SIGTERM");
    const timer = setTimeout(() => signalGroup(child.pid, "SIGKILL"), graceMs);
    const status = await exited;
    clearTimeout(timer);
    return status;
  };
  return { child, ready: value, stop, exited, output: () => tail.join("\n") };
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // already gone
  }
}

// Starts `dj-tarsel serve` on a free port and resolves with its printed URL.
export async function startServe(bin, env) {
  const program = await startProgram(bin, ["serve", "--listen", "127.0.0.1:0"], {
    name: "serve", env, ready: (line) => (line.startsWith("http") ? line.trim() : null),
  });
  return { child: program.child, url: new URL(program.ready), stop: program.stop };
}

// The "djt_session=…" cookie a started serve gives for its printed token. The token is good
// for one exchange, so the cookie is kept on `server` for later callers.
export async function sessionCookie(server) {
  server.cookie ??= await new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: server.url.port, path: server.url.pathname + server.url.search,
                               headers: { Host: `127.0.0.1:${server.url.port}` } }, (res) => {
      res.resume();
      const cookie = res.headers["set-cookie"]?.[0]?.split(";")[0];
      if (res.statusCode === 303 && cookie) resolve(cookie);
      else reject(new Error(`serve refused the token (${res.statusCode})`));
    });
    req.on("error", reject);
    req.end();
  });
  return server.cookie;
}
