// A member's first sync and re-sync of a large library in the real page (Chromium, `dj-tarsel
// serve`, the community cloud), with the page's longest main-thread task, its heap and the
// core's memory. Run by bench/library-page; prints figures, asserts nothing.
import { readFileSync } from "node:fs";
import { startCommunity } from "../community.mjs";
import { enterShell, openTab } from "../pages.mjs";

const files = Number(process.env.FILES ?? 100000);
const library = process.env.DJT_BENCH_LIBRARY;
const community = await startCommunity({ members: [{ name: "ana", artistName: "DJ Ana" }] });
const [ana] = community.members;
const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
const coreMemory = () => {
  const status = readFileSync(`/proc/${ana.program.child.pid}/status`, "utf8");
  const kb = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+)`))?.[1] ?? 0) * 1024;
  return kb("VmRSS");
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
  const statuses = [];
  await page.exposeFunction("__status", (phase) => statuses.push({ phase, at: Date.now() }));
  await page.evaluate(() => window.addEventListener("djt-library-sync-status", (e) => window.__status(e.detail.phase)));

  await enterShell(page, ana);
  await openTab(page, "Profile");

  const sample = { heap: 0, rss: 0, lines: [], meters: [] };
  const remember = (list, text) => text && list.at(-1) !== text && list.push(text);
  const sampler = setInterval(async () => {
    try {
      sample.heap = Math.max(sample.heap, await heap());
      sample.rss = Math.max(sample.rss, coreMemory());
      remember(sample.lines, await page.locator(".library-status-line").textContent({ timeout: 500 }));
      remember(sample.meters, await page.locator(".sync-meter").textContent({ timeout: 500 }).catch(() => null));
    } catch {
      // a sample missed while the page is busy
    }
  }, 1000);

  const start = Date.now();
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(library);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 120000 });
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta autorizada. La sincronización automática comenzó.").waitFor({ timeout: 120000 });
  const authorised = Date.now();
  for (;;) {
    if (statuses.some((s) => s.phase === "ready" && s.at > authorised)) break;
    if (statuses.some((s) => s.phase === "error" && s.at > authorised)) throw new Error("sync failed");
    await sleep(250);
  }
  const first = (Date.now() - authorised) / 1000;
  const firstLongest = await page.evaluate(() => window.__longest);
  const firstTasks = await page.evaluate(() => window.__longTasks);
  const firstHeap = sample.heap;
  const firstRss = sample.rss;

  sample.heap = 0;
  sample.rss = 0;
  const before = statuses.length;
  await page.evaluate(() => (window.__longest = 0));
  const resyncStart = Date.now();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("djt-library-sync-now", { detail: {} })));
  while (!statuses.slice(before).some((s) => s.phase === "ready")) await sleep(100);
  const resync = (Date.now() - resyncStart) / 1000;
  clearInterval(sampler);

  console.log(`page: first sync of ${files} files: ${first.toFixed(1)} s (the folder check took ${((authorised - start) / 1000).toFixed(1)} s before it)`);
  console.log(`page: re-sync: ${resync.toFixed(1)} s`);
  console.log(`page: longest main-thread task ${firstLongest.toFixed(0)} ms during the first sync (${firstTasks} tasks over 50 ms), ${(await page.evaluate(() => window.__longest)).toFixed(0)} ms during the re-sync`);
  console.log(`page: JS heap peak ${mib(firstHeap)} (first sync), ${mib(sample.heap)} (re-sync); dj-tarsel RSS peak ${mib(firstRss)} (first sync), ${mib(sample.rss)} (re-sync)`);
  console.log(`page: rail lines seen: ${sample.lines.join(" | ")}`);
  console.log(`page: profile meter seen: ${sample.meters.slice(0, 6).join(" | ")} … ${sample.meters.slice(-2).join(" | ")}`);
} finally {
  await community.stop();
}
