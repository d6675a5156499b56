// Hostile input against dj-tarsel's own processes: every place that parses outside JSON
// refuses nesting 100,000 levels deep with its usual error, and the same process answers the
// next request; a named pipe inside an authorised folder never freezes `serve`.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import http from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import WebSocket from "ws";
import { isolatedHome, sessionCookie, startServe } from "./lib.mjs";

const bin = process.env.DJT_BIN;
const deep = (n = 100_000) => "[".repeat(n) + "]".repeat(n);
let home, server, consoleProcess, consoleLines, socket, socketAnswers;

// Answers of one transport, matched by id (null for refused requests) in arrival order.
function answerQueue() {
  const waiting = [];
  const arrived = [];
  return {
    push(answer) {
      const i = waiting.findIndex((w) => w.id === answer.id);
      if (i >= 0) waiting.splice(i, 1)[0].resolve(answer);
      else arrived.push(answer);
    },
    next(id, ms) {
      const i = arrived.findIndex((a) => a.id === id);
      if (i >= 0) return Promise.resolve(arrived.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const entry = { id, resolve: (a) => (clearTimeout(timer), resolve(a)) };
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(entry), 1);
          reject(new Error(`no answer with id ${id} within ${ms} ms`));
        }, ms);
        waiting.push(entry);
      });
    },
  };
}

before(async () => {
  assert.ok(bin, "DJT_BIN names the dj-tarsel binary");
  home = isolatedHome("djt-hostile-");
  consoleProcess = spawn(bin, ["console"], { env: home.env, stdio: ["pipe", "pipe", "inherit"] });
  consoleLines = answerQueue();
  createInterface({ input: consoleProcess.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if ("id" in message) consoleLines.push(message);
  });
  server = await startServe(bin, home.env);
  const port = server.url.port;
  socket = new WebSocket(`ws://127.0.0.1:${port}/bridge`, {
    headers: { Origin: `http://127.0.0.1:${port}`, Cookie: await sessionCookie(server) },
    maxPayload: 1 << 20,
  });
  socketAnswers = answerQueue();
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if ("id" in message) socketAnswers.push(message);
  });
  await new Promise((resolve, reject) => (socket.once("open", resolve), socket.once("error", reject)));
});

after(() => {
  socket?.close();
  consoleProcess?.stdin.end();
  consoleProcess?.kill("SIGTERM");
  server?.stop();
  home?.cleanup();
});

const transports = {
  console: { send: (text) => consoleProcess.stdin.write(text + "\n"), answers: () => consoleLines, alive: () => consoleProcess.exitCode === null },
  bridge: { send: (text) => socket.send(text), answers: () => socketAnswers, alive: () => server.child.exitCode === null },
};

const manifestDir = () => join(home.env.XDG_DATA_HOME, "com.djtarsel.desktop", "library-manifests");

// Each entry point: the hostile message, the id its refusal carries and the error it names.
const cases = [
  { name: "console line nested at the top", via: "console", text: deep(), refusedId: null, error: /not a JSON object/ },
  { name: "console arguments nested", via: "console", text: `{"id":11,"cmd":"get_runtime_platform","args":{"x":${deep()}}}`, refusedId: null, error: /not a JSON object/ },
  { name: "bridge message nested at the top", via: "bridge", text: deep(), refusedId: null, error: /not a JSON object/ },
  { name: "bridge arguments nested", via: "bridge", text: `{"id":12,"cmd":"p2p_store_local_folder_stats","args":{"userId":"u","stats":${deep()}}}`, refusedId: null, error: /not a JSON object/ },
  {
    name: "library manifest on disk nested",
    via: "console",
    prepare: () => (mkdirSync(manifestDir(), { recursive: true }), writeFileSync(join(manifestDir(), "hostil.json"), deep())),
    text: JSON.stringify({ id: 13, cmd: "p2p_load_library_manifest", args: { userId: "hostil" } }),
    refusedId: 13,
    error: /nest|depth|deep|manifest/i,
  },
];

for (const c of cases) {
  test(`${c.name}: refused, and the same process answers the next request`, async () => {
    const t = transports[c.via];
    c.prepare?.();
    t.send(c.text);
    const refusal = await t.answers().next(c.refusedId, 10_000);
    assert.equal(refusal.ok, false);
    assert.match(refusal.error, c.error);
    // The deadline only ends a hang; how fast is the benchmarks' business.
    t.send(JSON.stringify({ id: 99, cmd: "get_runtime_platform", args: {} }));
    const answer = await t.answers().next(99, 30_000);
    assert.deepEqual(answer, { id: 99, ok: true, result: "linux-x86_64" });
    assert.ok(t.alive(), "the process still runs");
  });
}

function get(path, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: server.url.port, path, headers, timeout: 30_000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("timeout", () => req.destroy(new Error(`GET ${path} timed out`)));
    req.on("error", reject);
    req.end();
  });
}

test("a named pipe inside an authorised folder is refused without being opened and serve keeps answering", async () => {
  const folder = join(home.home, "música");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "tema.mp3"), "ID3");
  execFileSync("mkfifo", [join(folder, "tubería.mp3")]);
  socket.send(JSON.stringify({ id: 21, cmd: "p2p_configure_paths", args: { authorizedRoots: [folder], downloadRoot: null } }));
  assert.equal((await socketAnswers.next(21, 10_000)).ok, true);
  const headers = { Host: `127.0.0.1:${server.url.port}`, Cookie: await sessionCookie(server) };
  const asset = (name) => "/asset" + join(folder, name).split("/").map(encodeURIComponent).join("/");
  // Opening a pipe with no writer blocks for ever: any answer at all shows it was never opened.
  assert.equal(await get(asset("tubería.mp3"), headers), 403);
  // Several at once, as a page would ask: none of them may hold the others up.
  assert.deepEqual(await Promise.all([1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map(() => get(asset("tubería.mp3"), headers))), Array(10).fill(403));
  assert.equal(await get(asset("tema.mp3"), headers), 200);
  assert.equal(await get("/", headers), 200);
  socket.send(JSON.stringify({ id: 22, cmd: "plugin:fs|read_file", args: { path: join(folder, "tubería.mp3") } }));
  const read = await socketAnswers.next(22, 30_000);
  assert.equal(read.ok, false);
  socket.send(JSON.stringify({ id: 23, cmd: "get_runtime_platform", args: {} }));
  assert.equal((await socketAnswers.next(23, 30_000)).result, "linux-x86_64");
});
