import { afterEach, describe, expect, it } from "vitest";
import { cleanup, renderHook, waitFor } from "@testing-library/react";
import { fakeCloud } from "../testing/fakes";
import { isMemberConnected, presenceCutoff } from "./onlineWindow";
import { useMemberDirectory } from "./useMemberDirectory";

afterEach(cleanup);

const now = Date.parse("2026-06-01T12:00:00Z");
const ago = (s: number) => new Date(now - s * 1000).toISOString();

describe("the online set's 180-second window", () => {
  it.each([
    [179, true],
    [180, false],
    [181, false],
    [0, true],
  ])("a heartbeat %i s old counts as connected: %s", (seconds, connected) => {
    expect(isMemberConnected(ago(seconds), now)).toBe(connected);
    // the cloud read uses the same bound: strictly later than the cutoff
    expect(ago(seconds) > presenceCutoff(now)).toBe(connected);
  });

  it("reads the rows seen after now minus 180 s, and empties the set when a read fails", async () => {
    let fail = false;
    const cloud = fakeCloud((table) =>
      table === "dj_presence" ? (fail ? { data: null, error: { message: "down" } } : { data: [{ user_id: "a" }, { user_id: "b" }], error: null }) : { data: [], error: null },
    );
    const { result, rerender } = renderHook(({ id }) => useMemberDirectory(id, null), { initialProps: { id: "me" } });
    await waitFor(() => expect([...result.current.onlineIds]).toEqual(["a", "b"]));
    const filter = cloud.calls.find((c) => c[0] === "dj_presence" && c[1] === "gt")!;
    expect(filter[2]).toBe("last_seen_at");
    expect(Math.abs(Date.parse(filter[3] as string) - (Date.now() - 180_000))).toBeLessThan(5000);
    fail = true;
    rerender({ id: "other" });
    await waitFor(() => expect(result.current.onlineIds.size).toBe(0));
  });
});
