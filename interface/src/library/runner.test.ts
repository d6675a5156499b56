import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readSyncProgress, writeSyncProgress } from "./progress";
import { createFolderWatcher, createRunLoop, type RunnerOperations } from "./runner";

type Deferred = { resolve: (n: number) => void; reject: (e: unknown) => void; preserve: boolean };

// Operations whose syncs finish when the test says so.
function operations() {
  const syncs: Deferred[] = [];
  const completed: Array<[string, number, string | null]> = [];
  let foldersFailed = 0;
  let watchRefreshes = 0;
  const ops: RunnerOperations = {
    synchronize: (preserve) =>
      new Promise<number>((resolve, reject) => {
        syncs.push({ resolve, reject, preserve });
      }),
    completeRequest: async (id, changed, failure) => {
      completed.push([id, changed, failure]);
    },
    markFoldersFailed: async () => {
      foldersFailed += 1;
    },
    refreshWatch: async () => {
      watchRefreshes += 1;
    },
  };
  return { ops, syncs, completed, failed: () => foldersFailed, watched: () => watchRefreshes };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the run loop", () => {
  const statuses: unknown[] = [];
  const record = (e: Event) => statuses.push((e as CustomEvent).detail);
  beforeEach(() => {
    localStorage.clear();
    statuses.length = 0;
    window.addEventListener("djt-library-sync-status", record);
  });
  afterEach(() => window.removeEventListener("djt-library-sync-status", record));

  it("folds requests made during a run into exactly one follow-up", async () => {
    const { ops, syncs, watched } = operations();
    const loop = createRunLoop("m-1", ops);
    loop.request();
    await settle();
    loop.request();
    loop.request();
    loop.request();
    expect(syncs).toHaveLength(1);
    syncs[0].resolve(3);
    await settle();
    expect(syncs).toHaveLength(2);
    syncs[1].resolve(0);
    await loop.idle();
    expect(syncs).toHaveLength(2);
    expect(watched()).toBe(2); // after each pass
    expect(statuses.map((s) => (s as { phase: string }).phase)).toEqual(["syncing", "ready", "syncing", "ready"]);
  });

  it("marks the record checking, reports resumption, and ends ready with the sync's count", async () => {
    writeSyncProgress("m-1", { active: false, percent: 40, processed: 400, total: 1000, phase: "syncing" });
    const { ops, syncs } = operations();
    const loop = createRunLoop("m-1", ops);
    loop.request();
    await settle();
    expect(readSyncProgress("m-1")).toMatchObject({ active: true, phase: "checking", processed: 400 });
    syncs[0].resolve(7);
    await loop.idle();
    expect(statuses[0]).toMatchObject({ userId: "m-1", phase: "syncing", resumed: true, progress: { percent: 40 } });
    expect(statuses[1]).toMatchObject({ phase: "ready", changed: 7, progress: { active: false, percent: 100, phase: "ready" } });
  });

  it("completes refresh requests: with the count on success, with the wording on failure", async () => {
    const { ops, syncs, completed, failed } = operations();
    const loop = createRunLoop("m-1", ops);
    loop.addRequests(["r1"], true);
    await settle();
    expect(syncs[0].preserve).toBe(true);
    loop.addRequests(["r2"], false); // arrives during the run: taken by the follow-up
    syncs[0].resolve(0);
    await settle();
    expect(completed).toEqual([["r1", 0, null]]);
    expect(syncs[1].preserve).toBe(false);
    loop.addRequests(["r3"], true); // pending when the run fails: failed too
    syncs[1].reject({ message: "JWT expired" });
    await settle();
    await settle();
    expect(completed.slice(1)).toEqual([
      ["r2", 0, "JWT expired"],
      ["r3", 0, "JWT expired"],
    ]);
    expect(failed()).toBe(1);
    expect(statuses.at(-2)).toMatchObject({ phase: "error", message: "JWT expired", progress: { active: false, phase: "error" } });
    // The failure cleared the preserve flag and the list, so the follow-up withdraws.
    expect(syncs).toHaveLength(3);
    expect(syncs[2].preserve).toBe(false);
    syncs[2].resolve(0);
    await loop.idle();
    expect(completed).toHaveLength(3);
  });

  it("a stopped runner finishes its run without dispatching and starts no more", async () => {
    const { ops, syncs, watched } = operations();
    const loop = createRunLoop("m-1", ops);
    loop.request();
    await settle();
    loop.request();
    loop.stop();
    syncs[0].resolve(1);
    await loop.idle();
    expect(syncs).toHaveLength(1);
    expect(statuses).toHaveLength(1);
    expect(watched()).toBe(0);
    loop.request();
    expect(syncs).toHaveLength(1);
  });
});

describe("the folder watch", () => {
  // A shell whose watch calls are answered in order, failing when told to.
  function shell() {
    const log: string[] = [];
    let next = 1;
    let failures = 0;
    const start = async (paths: string[]) => {
      if (failures > 0) {
        failures -= 1;
        log.push(`refused ${paths.join("+")}`);
        throw "Too many open files";
      }
      const id = next++;
      log.push(`watch ${id} ${paths.join("+")}`);
      return () => void log.push(`unwatch ${id}`);
    };
    return { start, log, fail: (n: number) => void (failures = n) };
  }
  afterEach(() => vi.useRealTimers());

  it("keeps an equal list, and starts a replacement before stopping the old watch", async () => {
    const { start, log } = shell();
    const changed = vi.fn();
    const watcher = createFolderWatcher(start, 5000);
    await watcher.set(["/b", "/a"], changed);
    await watcher.set(["/a", "/b"], changed);
    await watcher.set(["/a", "/c"], changed);
    await watcher.set([], changed);
    expect(log).toEqual(["watch 1 /a+/b", "watch 2 /a+/c", "unwatch 1", "unwatch 2"]);
    expect(changed).not.toHaveBeenCalled(); // the sync that set the list scans next
  });

  it("tries a refused watch again, and asks for a sync once it runs after the gap", async () => {
    vi.useFakeTimers();
    const { start, log, fail } = shell();
    const changed = vi.fn();
    const watcher = createFolderWatcher(start, 5000);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fail(2);
    await watcher.set(["/a"], changed);
    await vi.advanceTimersByTimeAsync(5000);
    expect(log).toEqual(["refused /a", "refused /a"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(log).toEqual(["refused /a", "refused /a", "watch 1 /a"]);
    expect(changed).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(20000);
    expect(log).toHaveLength(3);
    watcher.close();
    expect(log.at(-1)).toBe("unwatch 1");
  });

  it("watches again after the connection to the shell came back, and asks for a sync", async () => {
    const { start, log } = shell();
    const changed = vi.fn();
    const watcher = createFolderWatcher(start, 5000);
    await watcher.restart(); // nothing watched yet: nothing to do
    await watcher.set(["/a"], changed);
    await watcher.restart();
    // The shell already ended watch 1 with the old connection.
    expect(log).toEqual(["watch 1 /a", "watch 2 /a"]);
    expect(changed).toHaveBeenCalledTimes(1);
    watcher.close();
    await watcher.restart();
    expect(log).toEqual(["watch 1 /a", "watch 2 /a", "unwatch 2"]);
  });
});
