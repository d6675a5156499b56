// The page (supabase-js) and the core's presence loop (`dj-tarsel console`) refresh one
// session in turn, each sometimes with a token the other has already rotated: neither signs
// the member out.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { createInterface } from "node:readline";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { bins, startCommunity } from "./community.mjs";
import { startProgram } from "./lib.mjs";

let community;
before(async () => {
  // A short reuse interval: every late refresh below comes after it.
  community = await startCommunity({ cloudArgs: ["--refresh-reuse-seconds", "1"] });
});
after(() => community?.stop());

const pastReuseInterval = () => new Promise((r) => setTimeout(r, 1200));

// `dj-tarsel console` with the member's HOME and the community's settings; ask(cmd, args)
// answers the command's result (or throws its error); events() lists the events so far.
async function startConsole(member) {
  const program = community.track(
    await startProgram(bins.core, ["console"], { name: "console", env: member.env, ready: null, stdin: "pipe" }),
  );
  const waiting = new Map();
  const events = [];
  createInterface({ input: program.child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if ("event" in message) return events.push(message);
    const answer = waiting.get(message.id);
    waiting.delete(message.id);
    if (message.ok) answer?.resolve(message.result);
    else answer?.reject(new Error(message.error));
  });
  let nextId = 1;
  const ask = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      program.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  return { ask, events };
}

async function until(what, ms = 20000) {
  for (const start = Date.now(); Date.now() - start < ms; await new Promise((r) => setTimeout(r, 100))) {
    const got = await what();
    if (got) return got;
  }
  throw new Error("timed out");
}

test("the core and the page refresh one session in turn, each late once, and the member stays in", async () => {
  const member = await community.addMember({ serve: false });
  const page = createClient(community.cloud.url, community.cloud.key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket },
  });
  assert.equal((await page.auth.setSession(member.session)).error, null);
  const core = await startConsole(member);
  const cloud = await core.ask("get_cloud_settings");
  assert.deepEqual(cloud, { supabaseUrl: community.cloud.url, publishableKey: community.cloud.key });

  // The page hands its session over with little time left: the core refreshes first.
  const sessionId = randomUUID();
  const endpointId = randomBytes(32).toString("hex");
  const configure = (session, expiresAt) =>
    core.ask("configure_background_presence", {
      ...cloud, accessToken: session.access_token, refreshToken: session.refresh_token, expiresAt, endpointId, sessionId,
    });
  const handedOver = (await page.auth.getSession()).data.session;
  // Access tokens carry their second of issue: one minted in the sign-in's second would equal
  // the handed-over one, and the core hands back only a token that changed.
  await pastReuseInterval();
  await configure(handedOver, Math.floor(Date.now() / 1000) + 60);
  const renewed = await until(() => core.events.find((e) => e.event === "djt-background-session-refreshed"));
  assert.notEqual(renewed.payload.refreshToken, handedOver.refresh_token);
  assert.equal((await core.ask("get_background_service_status")).connected, true);

  // The page never heard of it (a hidden page) and refreshes late with the rotated token.
  await pastReuseInterval();
  const late = await page.auth.refreshSession();
  assert.equal(late.error, null, "the page's late refresh is not taken for theft");
  assert.equal(late.data.session.refresh_token, renewed.payload.refreshToken, "both hold the live token again");

  // Now the page rotates, and the core, late in turn, refreshes with what it holds.
  const rotated = (await page.auth.refreshSession()).data.session;
  assert.notEqual(rotated.refresh_token, renewed.payload.refreshToken);
  await pastReuseInterval();
  const before = core.events.length;
  await configure({ access_token: renewed.payload.accessToken, refresh_token: renewed.payload.refreshToken },
                  Math.floor(Date.now() / 1000) + 30);
  const followed = await until(() => core.events.slice(before).find((e) => e.event === "djt-background-session-refreshed"));
  assert.equal(followed.payload.refreshToken, rotated.refresh_token, "the core follows to the page's live token");
  const status = await core.ask("get_background_service_status");
  assert.equal(status.connected, true);
  assert.equal(status.lastError, null);

  // The member is still signed in on both sides, and present.
  assert.equal((await page.auth.getUser()).error, null);
  const { data: present } = await page.from("dj_presence").select("user_id").eq("user_id", member.id);
  assert.equal(present.length, 1);
  await core.ask("stop_background_presence", { sessionId });
});
