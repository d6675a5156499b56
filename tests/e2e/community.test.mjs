// The bench itself: a community of two active members comes up, its programs name the same
// cloud, each member's page loads in Chromium, and nothing is left behind afterwards.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { startCommunity } from "./community.mjs";

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test("two active members, their pages loaded, all of it stopped afterwards", async () => {
  const community = await startCommunity({ members: 2 });
  const pids = [];
  try {
    const profiles = await community.rpc("admin_list_profiles");
    const mine = community.members.map((m) => profiles.find((p) => p.id === m.id));
    for (const [i, profile] of mine.entries()) {
      assert.ok(profile, `member ${i + 1} has a profile`);
      assert.equal(profile.status, "active");
      assert.ok(Date.parse(profile.subscription_expires_at) > Date.now() + 29 * 86400e3, "a 30-day period");
    }
    // An active member reads the directory with its own token: both members are in it.
    const directory = await community.api("/rest/v1/profiles?select=id&status=eq.active", {
      token: community.members[0].session.access_token,
    });
    assert.equal(directory.status, 200);
    for (const m of community.members) assert.ok(directory.body.some((p) => p.id === m.id));

    for (const member of community.members) {
      const page = await community.open(member);
      // The page reaches the cloud the core names, under the served content security policy.
      const answer = await page.evaluate(
        ({ url }) =>
          new Promise((resolve, reject) => {
            const ws = new WebSocket(`ws://${location.host}/bridge`);
            ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "get_cloud_settings", args: {} }));
            ws.onmessage = (e) => (ws.close(), resolve(JSON.parse(e.data)));
            ws.onerror = () => reject(new Error(`bridge of ${url} refused`));
          }),
        { url: member.url },
      );
      assert.deepEqual(answer, { id: 1, ok: true, result: { supabaseUrl: community.cloud.url, publishableKey: community.cloud.key } });
      const reachable = await page.evaluate(
        async ({ url, key }) => (await fetch(`${url}/auth/v1/settings`, { headers: { apikey: key } })).status,
        { url: community.cloud.url, key: community.cloud.key },
      );
      assert.equal(reachable, 200, "the content security policy lets the page reach the cloud");
    }
    pids.push(community.cloud.program.child.pid, community.relay.program.child.pid,
              ...community.members.map((m) => m.program.child.pid));
  } finally {
    await community.stop();
  }
  for (const pid of pids) assert.equal(alive(pid), false, `process ${pid} ended`);
  assert.equal(existsSync(community.root), false, "the private folders are gone");
});

test("a journey killed outright leaves no program, cluster or folder behind", async () => {
  const journey = spawn(process.execPath, ["--input-type=module", "-e", `
    import { startCommunity } from "./community.mjs";
    const c = await startCommunity({ members: 1 });
    console.log(JSON.stringify({ root: c.root, pids: [c.cloud.program.child.pid, c.relay.program.child.pid,
      c.members[0].program.child.pid], cluster: c.cloud.dataDir + "/postgres/data" }));
    setInterval(() => {}, 1000);
  `], { cwd: dirname(fileURLToPath(import.meta.url)), stdio: ["ignore", "pipe", "inherit"] });
  const started = JSON.parse(await new Promise((resolve, reject) => {
    createInterface({ input: journey.stdout }).once("line", resolve);
    journey.once("exit", (code) => reject(new Error(`the journey ended with ${code}`)));
  }));
  const postmaster = Number.parseInt(readFileSync(join(started.cluster, "postmaster.pid"), "utf8"), 10);
  journey.kill("SIGKILL");
  const gone = () => [...started.pids, postmaster].every((pid) => !alive(pid)) && !existsSync(started.root);
  for (let waited = 0; waited < 30000 && !gone(); waited += 200) await new Promise((r) => setTimeout(r, 200));
  for (const pid of [...started.pids, postmaster]) assert.equal(alive(pid), false, `process ${pid} ended`);
  assert.equal(existsSync(started.root), false, "the private folders are gone");
});
