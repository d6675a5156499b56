// First sync and re-sync of a large library, by phase, with the memory of the core and of the
// page's code. Run by bench/library-sync, which makes the files and prints the
// reference figures beside these.
import { readFileSync } from "node:fs";
import { beforeAll, it } from "vitest";
import { synchronizeLibrary } from "../src/library/sync";
import { cloudAndCore, member, type Cloud, type Core } from "../it/bench";

const root = process.env.DJT_BENCH_LIBRARY!;
const programs = cloudAndCore();
let cloud: Cloud;
let core: Core;
beforeAll(() => void ({ cloud, core } = programs));

const mib = (bytes: number) => `${(bytes / 1048576).toFixed(0)} MiB`;
function coreMemory(): { rss: number; peak: number } {
  const status = readFileSync(`/proc/${core.pid}/status`, "utf8");
  const kb = (key: string) => Number(status.match(new RegExp(`${key}:\\s+(\\d+)`))?.[1] ?? 0) * 1024;
  return { rss: kb("VmRSS"), peak: kb("VmHWM") };
}

it("syncs the library twice", async () => {
  const m = await member(cloud, "bench");
  const { data: folder, error } = await m.client
    .from("music_folders")
    .insert({ owner_id: m.id, local_path: root, display_name: "Bench", authorization_confirmed_at: new Date().toISOString(), enabled: true })
    .select()
    .single();
  if (error) throw error;
  for (const label of ["first sync", "re-sync"]) {
    const phases = new Map<string, number>();
    let heapPeak = 0;
    const sampler = setInterval(() => (heapPeak = Math.max(heapPeak, process.memoryUsage().heapUsed)), 100);
    const start = performance.now();
    const changed = await synchronizeLibrary({ cloud: m.client, userId: m.id, emit: () => {}, enrich: false, phases }, false);
    const wall = performance.now() - start;
    clearInterval(sampler);
    const memory = coreMemory();
    const lines = [...phases.entries()].map(([phase, ms]) => `    ${phase.padEnd(18)} ${(ms / 1000).toFixed(2).padStart(7)} s`);
    process.stdout.write(
      `${label}: ${changed} files published in ${(wall / 1000).toFixed(2)} s\n` +
        lines.join("\n") +
        `\n    page code heap peak ${mib(heapPeak)}; dj-tarsel RSS ${mib(memory.rss)}, peak ${mib(memory.peak)}\n`,
    );
  }
  void folder;
});
