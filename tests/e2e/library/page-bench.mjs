// A member's first sync and re-sync of a large library in the real page (Chromium, `dj-tarsel
// serve`, the community cloud), with the page's longest main-thread task, its heap and the
// core's memory. Run by scripts/bench-library-page; prints figures, asserts nothing.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startCommunity } from "../community.mjs";

const files = Number(process.env.FILES ?? 100000);
const library = process.env.DJT_BENCH_LIBRARY;
const community = await startCommunity({ members: 1 });
const [ana] = community.members;
const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
const coreRss = () => {
  const status = readFileSync(`/proc/${ana.program.pid}/status`, "utf8");
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]) * 1024;
};
const count = (where) => {
  const conninfo = `host=${join(community.cloud.dataDir, "postgres")} port=5432 user=postgres dbname=postgres`;
  const r = spawnSync("psql", ["-X", "-q", "-t", "-A", conninfo], { input: `select count(*) from public.tracks where owner_id = '${ana.id}' and ${where}`, encoding: "utf8" });
  return Number(r.stdout.trim());
};

try {
  const page = await community.open(ana);
  // Every main-thread task over 50 ms, from the first paint on.
  await page.evaluate(() => {
    window.__longest = 0;
    window.__longTasks = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        window.__longTasks += 1;
        window.__longest = Math.max(window.__longest, entry.duration);
      }
    }).observe({ type: "longtask", buffered: true });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const heap = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "JSHeapUsedSize").value;

  await page.getByLabel("Correo").fill(ana.email);
  await page.getByLabel("Contraseña").fill(ana.password);
  await page.getByRole("button", { name: "Entrar" }).click();
  await page.getByRole("button", { name: /Profile/ }).click();
  const statuses = [];
  await page.exposeFunction("__status", (phase) => statuses.push({ phase, at: Date.now() }));
  await page.evaluate(() => window.addEventListener("djt-library-sync-status", (e) => window.__status(e.detail.phase)));

  const sample = { heap: 0, rss: 0, lines: new Set() };
  const sampler = setInterval(async () => {
    try {
      sample.heap = Math.max(sample.heap, await heap());
      sample.rss = Math.max(sample.rss, coreRss());
      sample.lines.add(await page.locator(".library-status-line").textContent());
    } catch {}
  }, 1000);

  const start = Date.now();
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(library);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta autorizada. La sincronización automática comenzó.").waitFor({ timeout: 120_000 });
  const authorised = Date.now();
  for (;;) {
    const ready = statuses.find((s) => s.phase === "ready" && s.at > authorised);
    if (ready) break;
    if (statuses.some((s) => s.phase === "error" && s.at > authorised)) throw new Error("sync failed");
    await new Promise((r) => setTimeout(r, 500));
  }
  const first = (Date.now() - authorised) / 1000;
  const published = count("available");
  const firstLongest = await page.evaluate(() => window.__longest);
  const firstHeap = sample.heap;
  const firstRss = sample.rss;

  sample.heap = 0;
  const before = statuses.length;
  const resyncStart = Date.now();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("djt-library-sync-now", { detail: {} })));
  while (!statuses.slice(before).some((s) => s.phase === "ready")) await new Promise((r) => setTimeout(r, 100));
  const resync = (Date.now() - resyncStart) / 1000;
  clearInterval(sampler);

  console.log(`page: first sync of ${files} files: ${first.toFixed(1)} s (authorisation check ${((authorised - start) / 1000).toFixed(1)} s before it), ${published} tracks in the catalogue`);
  console.log(`page: re-sync: ${resync.toFixed(1)} s`);
  console.log(`page: longest main-thread task ${firstLongest.toFixed(0)} ms during the first sync, ${(await page.evaluate(() => window.__longest)).toFixed(0)} ms overall; ${await page.evaluate(() => window.__longTasks)} tasks over 50 ms`);
  console.log(`page: JS heap peak ${mib(firstHeap)} (first sync), ${mib(sample.heap)} (re-sync); dj-tarsel RSS peak ${mib(Math.max(firstRss, sample.rss))}`);
  console.log(`page: rail lines seen: ${[...sample.lines].join(" | ")}`);
} finally {
  await community.stop();
}
