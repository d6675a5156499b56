// The served interface in a real browser, and the gate in front of it.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { chromium } from "playwright-core";
import WebSocket from "ws";
import { chromiumArgs, chromiumPath, isolatedHome, startServe } from "./lib.mjs";

const bin = process.env.DJT_BIN;
// The browser's server, and one for the gate whose token the gate tests spend themselves.
let home, server, gateHome, gated, cookie;

before(async () => {
  assert.ok(bin, "DJT_BIN names the dj-tarsel binary");
  home = isolatedHome();
  gateHome = isolatedHome();
  [server, gated] = await Promise.all([startServe(bin, home.env), startServe(bin, gateHome.env)]);
});

after(() => {
  server?.stop();
  gated?.stop();
  home?.cleanup();
  gateHome?.cleanup();
});

function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: gated.url.port, path, headers }, (res) => {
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
    // The token is spent, the cookie is not: reloads, and the printed URL again, keep working.
    await page.reload();
    await page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor({ timeout: 15000 });
    await page.goto(server.url.href);
    await page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor({ timeout: 15000 });
    const other = await browser.newPage();
    const refused = await other.goto(server.url.href);
    assert.equal(refused.status(), 403, "another browser (its own cookies) cannot reuse the token");
  } finally {
    await browser.close();
  }
});

test("requests without the token, from a foreign origin or for a foreign host are refused; the token opens once", async () => {
  const token = gated.url.searchParams.get("token");
  const host = `127.0.0.1:${gated.url.port}`;
  assert.equal((await get("/", { Host: host })).statusCode, 403, "no token");
  assert.equal((await get("/?token=wrong", { Host: host })).statusCode, 403, "wrong token");
  const first = await get(`/?token=${token}`, { Host: host });
  assert.equal(first.statusCode, 303);
  assert.match(first.headers["set-cookie"][0], /HttpOnly/);
  assert.match(first.headers["set-cookie"][0], /SameSite=Strict/);
  cookie = first.headers["set-cookie"][0].split(";")[0];
  assert.notEqual(cookie, `djt_session=${token}`, "the cookie is not the token");
  assert.equal((await get(`/?token=${token}`, { Host: host })).statusCode, 403, "the token is spent");
  assert.equal((await get("/", { Host: host, Cookie: `djt_session=${token}` })).statusCode, 403, "the token is no cookie");
  assert.equal((await get("/", { Host: host, Cookie: cookie })).statusCode, 200, "with the cookie");
  assert.equal((await get(`/?token=${token}`, { Host: host, Cookie: cookie })).statusCode, 200, "a reload with the cookie");
  assert.equal((await get("/", { Host: `evil.example:${gated.url.port}`, Cookie: cookie })).statusCode, 403, "foreign host");
  assert.equal((await get("/", { Host: host, Cookie: cookie, Origin: "http://evil.example" })).statusCode, 403, "foreign origin");
});

test("the WebSocket bridge refuses a foreign origin and a missing cookie", async () => {
  assert.ok(cookie, "the gate test traded the token");
  const url = `ws://127.0.0.1:${gated.url.port}/bridge`;
  const origin = `http://127.0.0.1:${gated.url.port}`;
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
  assert.equal(await attempt({ Origin: "http://evil.example", Cookie: cookie }), 403);
  assert.deepEqual(await attempt({ Origin: origin, Cookie: cookie }), {
    id: 7, ok: true, result: "linux-x86_64",
  });
});
