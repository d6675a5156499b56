// Long loops of a sync hand the event loop back between slices, so the window keeps answering
// (input, rendering, bridge messages) while a library of 100,000 files is worked through.
import { WORK_SLICE } from "./constants";

type WithScheduler = { scheduler?: { yield?: () => Promise<void> } };

// Resolves in a later task, not a microtask, so whatever waits gets its turn first. Not a
// timer: those are throttled in a hidden window.
export function nextTask(): Promise<void> {
  const scheduler = (globalThis as WithScheduler).scheduler;
  if (typeof scheduler?.yield === "function") return scheduler.yield();
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// `work` for every item, yielding after each `size` of them.
export async function forEachInSlices<T>(items: Iterable<T>, work: (item: T) => void, size = WORK_SLICE): Promise<void> {
  let count = 0;
  for (const item of items) {
    work(item);
    count += 1;
    if (count % size === 0) await nextTask();
  }
}
