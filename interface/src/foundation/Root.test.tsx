import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { fakeCloud } from "../testing/fakes";
import type { Profile } from "./profile";
import { useAccount } from "./Root";

const active: Profile = {
  id: "u1", status: "active", role: "dj", subscription_expires_at: "2999-01-01T00:00:00Z",
  artist_name: "DJ Luna", email: "luna@example.test", photo_url: null,
};

afterEach(cleanup);

describe("account load", () => {
  // Each case: what the second profile read answers, and what the member then has.
  it.each([
    ["an error answer keeps the last profile", () => ({ data: null, error: { message: "fetch failed" } }), active],
    ["a thrown read keeps the last profile", () => { throw new TypeError("Failed to fetch"); }, active],
    ["a suspension takes effect", () => ({ data: { ...active, status: "suspended" }, error: null }), { ...active, status: "suspended" }],
    ["a removed row leaves the shell", () => ({ data: null, error: null }), null],
  ])("%s", async (_name, second, expected) => {
    let reads = 0;
    fakeCloud(
      () => (reads++ === 0 ? { data: active, error: null } : second()),
      { getSession: async () => ({ data: { session: { user: { id: "u1" } } }, error: null }) },
    );
    const { result } = renderHook(() => useAccount());
    await waitFor(() => expect(result.current.profile).toEqual(active));
    await act(() => result.current.refreshProfile());
    expect(result.current.profile).toEqual(expected);
  });

  it("a failed read for another account does not show the previous member's profile", async () => {
    let user = "u1";
    let reads = 0;
    fakeCloud(
      () => (reads++ === 0 ? { data: active, error: null } : { data: null, error: { message: "fetch failed" } }),
      { getSession: async () => ({ data: { session: { user: { id: user } } }, error: null }) },
    );
    const { result } = renderHook(() => useAccount());
    await waitFor(() => expect(result.current.profile).toEqual(active));
    user = "u2";
    await act(() => result.current.refreshProfile());
    expect(result.current.profile).toBeNull();
  });
});
