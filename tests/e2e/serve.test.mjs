// The served interface in a real browser, and the gate in front of it.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { chromium } from "playwright-core";
import WebSocket from "ws";
import { chromiumArgs, chromiumPath, isolatedHome, startServe } from "./lib.mjs";

const bin = process.env.DJT_BIN;
let home, server;

before(async () => {
  assert.ok(bin, "DJT_BIN names the dj-tarsel binary");
  home = isolatedHome();
  server = await startServe(bin, home.env);
});

after(() => {
  server?.stop();
  home?.cleanup();
});

function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: server.url.port, path, headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res));
    });
    req.on("error", reject);
    req.end();
  });
}

test("the browser loads the interface, which reaches the core through the WebSocket bridge", async () => {
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  try {
    const page = await browser.newPage();
    const commands = [];
    page.on("websocket", (ws) => ws.on("framesent", (f) => commands.push(JSON.parse(String(f.payload)).cmd)));
    await page.goto(server.url.href);
    assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
    assert.equal(await page.title(), "DJ Tarsel");
    await page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor({ timeout: 15000 });
    await page.waitForFunction(() => performance.getEntriesByName("djt-sign-in-painted").length > 0);
    assert.ok(commands.includes("get_cloud_settings"), "the page asks the core where the cloud is");
    assert.ok(commands.includes("get_runtime_platform"), "the update check asks for the platform");
  } finally {
    await browser.close();
  }
});

test("requests without the token, from a foreign origin or for a foreign host are refused", async () => {
  const token = server.url.searchParams.get("token");
  const host = `127.0.0.1:${server.url.port}`;
  const cookie = `djt_session=${token}`;
  assert.equal((await get("/", { Host: host })).statusCode, 403, "no token");
  assert.equal((await get("/?token=wrong", { Host: host })).statusCode, 403, "wrong token");
  const first = await get(`/?token=${token}`, { Host: host });
  assert.equal(first.statusCode, 303);
  assert.match(first.headers["set-cookie"][0], /HttpOnly/);
  assert.match(first.headers["set-cookie"][0], /SameSite=Strict/);
  assert.equal((await get("/", { Host: host, Cookie: cookie })).statusCode, 200, "with the cookie");
  assert.equal((await get("/", { Host: `evil.example:${server.url.port}`, Cookie: cookie })).statusCode, 403, "foreign host");
  assert.equal((await get("/", { Host: host, Cookie: cookie, Origin: "http://evil.example" })).statusCode, 403, "foreign origin");
});

test("the WebSocket bridge refuses a foreign origin and a missing cookie", async () => {
  const token = server.url.searchParams.get("token");
  const url = `ws://127.0.0.1:${server.url.port}/bridge`;
  const origin = `http://127.0.0.1:${server.url.port}`;
  const attempt = (headers) =>
    new Promise((resolve) => {
      const ws = new WebSocket(url, { headers });
      ws.on("open", () => {
        ws.send(JSON.stringify({ id: 7, cmd: "get_runtime_platform", args: {} }));
        ws.on("message", (data) => (ws.close(), resolve(JSON.parse(String(data)))));
      });
      ws.on("unexpected-response", (_req, res) => resolve(res.statusCode));
      ws.on("error", () => resolve("error"));
    });
  assert.equal(await attempt({ Origin: origin }), 403);
  assert.equal(await attempt({ Origin: "http://evil.example", Cookie: `djt_session=${token}` }), 403);
  assert.deepEqual(await attempt({ Origin: origin, Cookie: `djt_session=${token}` }), {
    id: 7, ok: true, result: "linux-x86_64",
  });
});
