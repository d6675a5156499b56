// Charts across two members in Chromium: with both pages open exactly one client refreshes the
// shared charts from fixture chart servers (saved pages served locally), both show them, and a
// chart entry opens a search for it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startCommunity } from "./community.mjs";
import { enterShell, navButton, openTab, shoot } from "./pages.mjs";

const saved = join(dirname(fileURLToPath(import.meta.url)), "charts");
// What each chart service answers, by request path; anything else is a 404 (a source that fails).
const pages = {
  "/apple/api/v2/do/music/most-played/100/songs.json": ["application/json", "apple-do.json"],
  "/apple/api/v2/mx/music/most-played/25/songs.json": ["application/json", "apple-mx.json"],
  "/spotify/embed/playlist/37i9dQZEVXbKAbrMR8uuf7": ["text/html", "spotify-embed.html"],
  "/deezer/chart/0/tracks?limit=25": ["application/json", "deezer.json"],
};

let server;
const hits = new Map();
let community;
let members;

before(async () => {
  server = createServer((req, res) => {
    hits.set(req.url, (hits.get(req.url) ?? 0) + 1);
    const page = pages[req.url];
    if (!page) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": `${page[0]}; charset=utf-8` }).end(readFileSync(join(saved, page[1])));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const env = {
    DJT_APPLE_MUSIC_URL: `${base}/apple`,
    DJT_SPOTIFY_EMBED_URL: `${base}/spotify`,
    DJT_DEEZER_URL: `${base}/deezer`,
    DJT_BEATPORT_URL: `${base}/beatport`,
  };
  community = await startCommunity({
    members: [{ name: "lia", artistName: "DJ Lia", env }, { name: "max", artistName: "DJ Max", env }],
    cloudArgs: ["--spotify-embed-base", `${base}/spotify`],
  });
  members = community.members;
});
after(async () => {
  await community?.stop();
  server?.closeAllConnections();
  server?.close();
});

test("with two members' pages open, exactly one refreshes the charts and both show them", async () => {
  const pagesOpen = await Promise.all(members.map((m) => community.open(m)));
  await Promise.all(members.map((m, i) => enterShell(pagesOpen[i], m)));
  for (const page of pagesOpen) await openTab(page, "Charts");
  // 5 of the 6 Apple DO entries (one has no title and is skipped by the cloud), 2 Apple MX,
  // the 3 Spotify entries that the core and the cloud function both deliver (stored once), 2 Deezer.
  for (const page of pagesOpen) await page.locator(".chart-module-stat strong").getByText("12", { exact: true }).waitFor({ timeout: 60000 });
  await pagesOpen[0].waitForTimeout(2000);
  assert.equal(hits.get("/apple/api/v2/do/music/most-played/100/songs.json"), 1, "one client's core fetched the sources");
  assert.equal(hits.get("/spotify/embed/playlist/37i9dQZEVXbKAbrMR8uuf7"), 2, "that core and the cloud function read Spotify");

  const page = pagesOpen[1];
  const rows = page.locator(".chart-results-scroll article");
  // The default selection: the Apple Music DO and Spotify Top 50 DO lists together.
  assert.equal(await rows.count(), 8);
  assert.deepEqual(new Set(await rows.locator(".chart-source span").allTextContents()),
    new Set(["Apple Music · República Dominicana", "Spotify · República Dominicana"]));
  const buttons = await page.locator(".chart-genres button").allTextContents();
  assert.deepEqual(buttons.slice(0, 13), ["🇩🇴 Top 100 República Dominicana", "Todos", "Merengue", "Salsa", "Bachata", "Típico",
    "Dembow", "Guaracha", "House", "Reggaetón", "Latin House", "Afro House", "Tech House"]);
  assert.ok(buttons.includes("Pop"), "a genre outside the community list gets its own button");
  await page.getByRole("button", { name: "Típico", exact: true }).click();
  await rows.first().getByText("Perico Ripiao Mayor").waitFor();
  assert.equal(await rows.first().getAttribute("data-genre"), "Típico");
  await page.getByRole("button", { name: "Todos", exact: true }).click();
  assert.equal(await rows.count(), 12);
  await shoot(page, "charts");
});

test("pressing a chart entry opens a search tab for its title and artist", async () => {
  const page = members[0].page;
  const row = page.locator(".chart-results-scroll article", { hasText: "La Fiesta del Merengue" });
  await row.getByRole("button", { name: "⌕ Buscar archivo" }).click();
  await navButton(page, "Search").and(page.locator("[aria-current=page]")).waitFor({ timeout: 5000 });
  const tab = page.getByRole("tablist", { name: "Búsquedas" }).getByRole("tab", { name: /La Fiesta del Merengue/ });
  await tab.waitFor({ timeout: 5000 });
  assert.equal(await tab.getAttribute("aria-selected"), "true");
  assert.match(await page.getByRole("searchbox").inputValue(), /La Fiesta del Merengue Los Hermanos Rosario/);
});
