// The safety net of a journey: started in its own session, it outlives the journey's process
// and, once that process is gone (its end of the pipe closes, however it ended), stops what
// the journey started and removes its folders. A journey that stops everything itself leaves
// nothing for it to do.
//
// Lines on standard input:
//   group PID      a process group to end (SIGTERM, then SIGKILL after a grace period)
//   postgres DIR   a PostgreSQL data folder whose postmaster to end (immediate shutdown)
//   remove DIR     a folder to remove at the end
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

const groups = new Set();
const clusters = new Set();
const folders = new Set();

const alive = (pid, group) => {
  try {
    process.kill(group ? -pid : pid, 0);
    return true;
  } catch {
    return false;
  }
};
const signal = (pid, group, name) => {
  try {
    process.kill(group ? -pid : pid, name);
  } catch {
    // already gone
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function endAll(pids, group, first, graceMs) {
  for (const pid of pids) signal(pid, group, first);
  for (let waited = 0; waited < graceMs && pids.some((pid) => alive(pid, group)); waited += 100) await sleep(100);
  for (const pid of pids) if (alive(pid, group)) signal(pid, group, "SIGKILL");
}

function postmasterPid(dataDir) {
  try {
    const pid = Number.parseInt(readFileSync(join(dataDir, "postmaster.pid"), "utf8").split("\n")[0], 10);
    return Number.isInteger(pid) && pid > 1 ? pid : null;
  } catch {
    return null;
  }
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const space = line.indexOf(" ");
  const [kind, value] = [line.slice(0, space), line.slice(space + 1)];
  if (kind === "group" && Number(value) > 1) groups.add(Number(value));
  else if (kind === "postgres" && value) clusters.add(value);
  else if (kind === "remove" && value) folders.add(value);
});
lines.on("close", async () => {
  await endAll([...groups], true, "SIGTERM", 5000);
  // A cloud ended before it could stop its cluster leaves the postmaster running.
  const postmasters = [...clusters].map(postmasterPid).filter((pid) => pid !== null);
  await endAll(postmasters, false, "SIGQUIT", 5000);
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  process.exit(0);
});
// The journey's own interruptions are not ours to obey.
for (const name of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(name, () => {});
