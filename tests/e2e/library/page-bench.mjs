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
// PROFILE=1: the page's functions that took the most main-thread time in each sync.
const profiling = process.env.PROFILE === "1";
// The longest stretches of main-thread work in a profile, each with the functions that took
// most of it (self time) and the frames it was entered through.
function stretches(profile, count = 5) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (id) => {
    const { functionName, url, lineNumber, columnNumber } = byId.get(id).callFrame;
    return `${functionName || "(anonymous)"} ${url.split("/").pop()}:${lineNumber + 1}:${columnNumber + 1}`;
  };
  const entry = (id) => {
    let at = id;
    while (parent.has(at) && byId.get(parent.get(at)).callFrame.functionName !== "(root)") at = parent.get(at);
    return name(at);
  };
  const runs = [];
  let run = null;
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    const fn = byId.get(id).callFrame.functionName;
    if (fn === "(idle)") {
      if (run) runs.push(run);
      run = null;
      return;
    }
    run ??= { ms: 0, self: new Map(), entries: new Map() };
    run.ms += ms;
    run.self.set(name(id), (run.self.get(name(id)) ?? 0) + ms);
    run.entries.set(entry(id), (run.entries.get(entry(id)) ?? 0) + ms);
  });
  if (run) runs.push(run);
  const top = (map, n) => [...map].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, ms]) => `${ms.toFixed(0)} ${k}`).join(", ");
  return runs
    .sort((a, b) => b.ms - a.ms)
    .slice(0, count)
    .map((r) => `\n    ${r.ms.toFixed(0)} ms: self ${top(r.self, 5)}; entered through ${top(r.entries, 3)}`)
    .join("");
}
function heaviest(profile, count = 12) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const key = `${functionName || "(anonymous)"} ${url.split("/").pop()}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  });
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, count).map(([k, ms]) => `${ms.toFixed(0)} ms ${k}`).join("; ");
}

try {
  const page = await community.open(ana);
  // Every main-thread task over 50 ms, from the first paint on.
  await page.evaluate(() => {
    window.__longest = 0;
    window.__longTasks = 0;
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        window.__longTasks += 1;
        window.__longest = Math.max(window.__longest, entry.duration);
        window.__tasks.push([entry.startTime, entry.duration]);
      }
    }).observe({ type: "longtask", buffered: true });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  if (profiling) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  }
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
  const authoriseFrom = await page.evaluate(() => performance.now());
  if (profiling) await cdp.send("Profiler.start");
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(library);
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 120000 });
  await page.getByRole("dialog").getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta autorizada. La sincronización automática comenzó.").waitFor({ timeout: 120000 });
  const authorised = Date.now();
  const firstFrom = await page.evaluate(() => performance.now());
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

  const firstProfile = profiling ? (await cdp.send("Profiler.stop")).profile : null;
  if (profiling) await cdp.send("Profiler.start");
  sample.heap = 0;
  sample.rss = 0;
  const before = statuses.length;
  await page.evaluate(() => (window.__longest = 0));
  const resyncStart = Date.now();
  const resyncFrom = await page.evaluate(() => performance.now());
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("djt-library-sync-now", { detail: {} })));
  while (!statuses.slice(before).some((s) => s.phase === "ready")) await sleep(100);
  const resync = (Date.now() - resyncStart) / 1000;
  clearInterval(sampler);
  const resyncProfile = profiling ? (await cdp.send("Profiler.stop")).profile : null;

  const tasks = await page.evaluate(() => window.__tasks);
  console.log(`page: first sync of ${files} files: ${first.toFixed(1)} s (the folder check took ${((authorised - start) / 1000).toFixed(1)} s before it)`);
  console.log(`page: re-sync: ${resync.toFixed(1)} s`);
  const longest = (from, to) => Math.max(0, ...tasks.filter(([at]) => at >= from && at < to).map(([, ms]) => ms));
  const over50 = (from, to) => tasks.filter(([at]) => at >= from && at < to).length;
  console.log(
    `page: longest main-thread task ${longest(authoriseFrom, resyncFrom).toFixed(0)} ms during the first sync, folder check included ` +
      `(${over50(authoriseFrom, resyncFrom)} tasks over 50 ms), ${longest(resyncFrom, Infinity).toFixed(0)} ms during the re-sync ` +
      `(${over50(resyncFrom, Infinity)}); ${firstLongest.toFixed(0)} ms since the page opened (${firstTasks} tasks over 50 ms)`,
  );
  // Where the longest tasks fell, in s from the start of their sync.
  const top = (from, to) =>
    tasks
      .filter(([at]) => at >= from && at < to)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 6)
      .map(([at, ms]) => `${ms.toFixed(0)} ms at ${((at - from) / 1000).toFixed(1)} s`)
      .join(", ");
  console.log(`page: longest tasks of the first sync: ${top(firstFrom, resyncFrom)}`);
  console.log(`page: longest tasks of the re-sync: ${top(resyncFrom, Infinity)}`);
  if (profiling) {
    console.log(`page: heaviest functions of the first sync: ${heaviest(firstProfile)}`);
    console.log(`page: heaviest functions of the re-sync: ${heaviest(resyncProfile)}`);
    console.log(`page: longest busy stretches of the first sync: ${stretches(firstProfile)}`);
    console.log(`page: longest busy stretches of the re-sync: ${stretches(resyncProfile)}`);
  }
  console.log(`page: JS heap peak ${mib(firstHeap)} (first sync), ${mib(sample.heap)} (re-sync); dj-tarsel RSS peak ${mib(firstRss)} (first sync), ${mib(sample.rss)} (re-sync)`);
  console.log(`page: rail lines seen: ${sample.lines.join(" | ")}`);
  console.log(`page: profile meter seen: ${sample.meters.slice(0, 6).join(" | ")} … ${sample.meters.slice(-2).join(" | ")}`);
} finally {
  await community.stop();
}
