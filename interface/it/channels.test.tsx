// Live channels re-created under the same name against a real cloud: the directory must keep
// receiving notices after it restarts (a profile save restarts it).
import { renderHook, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openChannel, useCloudClient } from "../src/foundation/cloud";
import { useMemberDirectory } from "../src/presence/useMemberDirectory";
import { member, startCloud, type Cloud, type Member } from "./bench";

let cloud: Cloud;
let me: Member;
let other: Member;
beforeAll(async () => {
  cloud = await startCloud();
  [me, other] = await Promise.all([member(cloud, "canal-yo"), member(cloud, "canal-otro")]);
  me.client.realtime.setAuth(me.token);
  useCloudClient(me.client);
});
afterAll(async () => {
  useCloudClient(null);
  await me?.client.removeAllChannels();
  await cloud?.stop();
});

describe("live channels", () => {
  it("a name still held by another channel gets a fresh channel, not the one in use", async () => {
    const first = me.client.channel("probe");
    await new Promise<void>((resolve) => first.subscribe((status) => status === "SUBSCRIBED" && resolve()));
    // The client's own lookup hands back the channel already in use under that name.
    expect(me.client.channel("probe")).toBe(first);
    const second = openChannel("probe", me.client);
    expect(second).not.toBe(first);
    await Promise.all([me.client.removeChannel(first), me.client.removeChannel(second)]);
  });

  it("the member directory keeps its live updates after a restart under the same channel name", async () => {
    const { result, rerender } = renderHook(({ version }) => useMemberDirectory(me.id, version), {
      initialProps: { version: "v1" },
    });
    await waitFor(() => expect(result.current.profiles.map((p) => p.id)).toContain(other.id), { timeout: 10_000 });
    rerender({ version: "v2" });
    // Let the restarted channel join before the change.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    cloud.psql(`update public.profiles set city = 'Valparaíso' where id = '${other.id}'`);
    // The timer re-reads only every 60 s: within a few seconds only the notice can bring it.
    await waitFor(() => expect(result.current.profiles.find((p) => p.id === other.id)?.city).toBe("Valparaíso"), {
      timeout: 5_000,
    });
  });
});
