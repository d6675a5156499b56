import { beforeEach, describe, expect, it } from "vitest";
import { readSyncProgress, syncProgressKey, writeSyncProgress } from "./progress";

const idle = { active: false, percent: 100, processed: 0, total: 0, phase: "ready" };

describe("sync progress record", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ["missing", null, idle],
    ["unparsable", "{nope", idle],
    ["not an object", "7", idle],
    ["no finite percent", JSON.stringify({ active: true, percent: "50", processed: 3 }), idle],
    ["infinite percent", '{"percent": 1e999}', idle],
    [
      "values out of range are clamped",
      JSON.stringify({ active: true, percent: 140, processed: -5, total: 12, phase: "syncing" }),
      { active: true, percent: 100, processed: 0, total: 12, phase: "syncing" },
    ],
    [
      "a negative percent, odd fields and no phase",
      JSON.stringify({ active: "yes", percent: -3, processed: "9", total: null }),
      { active: false, percent: 0, processed: 0, total: 0, phase: "ready" },
    ],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(syncProgressKey("m-1"), stored);
    expect(readSyncProgress("m-1")).toEqual(expected);
  });

  it("writes the whole record, per member, and reads it back", () => {
    const record = { active: true, percent: 42, processed: 420, total: 1000, phase: "checking" };
    expect(writeSyncProgress("m-1", record)).toBe(record);
    expect(readSyncProgress("m-1")).toEqual(record);
    expect(readSyncProgress("m-2")).toEqual(idle);
    expect(localStorage.getItem("djt-library-sync-progress:m-1")).toBe(JSON.stringify(record));
  });
});
