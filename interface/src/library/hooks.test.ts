import { describe, expect, it } from "vitest";
import { nextSyncMeter } from "./hooks";

const start = { active: false, percent: 100, processed: 0, total: 0, phase: "ready" };

describe("the sync meter", () => {
  it.each([
    ["a status with a record takes it", "djt-library-sync-status", { phase: "syncing", progress: { ...start, percent: 7 } }, { ...start, percent: 7 }],
    ["a syncing status without one only marks it active", "djt-library-sync-status", { phase: "syncing" }, { ...start, active: true }],
    ["an incremental pass keeps the percentage", "djt-library-index-progress", { incremental: true, processed: 500 }, { ...start, active: true, processed: 500 }],
    ["without a total the ratio to the files found, capped at 95", "djt-library-file-synced", { processed: 300, discovered: 300, total: null }, { active: true, percent: 95, processed: 300, total: 0, phase: "syncing" }],
    ["with a total the plain ratio", "djt-library-index-progress", { processed: 250, discovered: 250, total: 1000 }, { active: true, percent: 25, processed: 250, total: 1000, phase: "syncing" }],
    ["nothing known divides by one", "djt-library-index-progress", {}, { active: true, percent: 0, processed: 0, total: 0, phase: "syncing" }],
  ])("%s", (_name, event, detail, expected) => {
    expect(nextSyncMeter(start, event, detail)).toEqual(expected);
  });
});
