// The full-stack test bench: a whole community on free ports and in private folders — the
// cloud with its own throw-away cluster, a relay, and any number of members, each a
// `dj-tarsel serve` with its own HOME opened in its own Chromium context. See README.md.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumArgs, chromiumPath, homeEnv, startProgram } from "./lib.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildBin = join(here, "../../build/bin");
export const bins = {
  core: process.env.DJT_BIN ?? join(buildBin, "dj-tarsel"),
  cloud: process.env.TARSELS_CLOUD_BIN ?? join(buildBin, "tarsels-cloud"),
  relay: process.env.TARSELS_RELAY_BIN ?? join(buildBin, "tarsels-relay"),
};

// What the core reports as its platform on this machine, and so what releases are for.
export const platform = "linux-x86_64";

const secret = (bytes) => randomBytes(bytes).toString("base64url");
// The sign-in form takes 8 to 12 characters.
export const newPassword = () => secret(9);

// Starts the cloud (with the owner account) and the relay, then `members` members, each signed
// up and made active unless told otherwise. Everything stops with `stop()`, and also when this
// process ends in any other way.
//
// members: a count, or a list of member options (see `addMember`).
// cloudArgs: more `tarsels-cloud serve` options (e.g. ["--refresh-reuse-seconds", "1"]).
// log: show every program's output (also with DJT_BENCH_LOG=1).
export async function startCommunity({ members = 0, cloudArgs = [], log = process.env.DJT_BENCH_LOG === "1" } = {}) {
  const root = mkdtempSync(join(tmpdir(), `djt-community-${process.pid}-`));
  // PostgreSQL runs as its own system user when we are root: it must pass through.
  chmodSync(root, 0o711);
  const reaper = spawn(process.execPath, [join(here, "reaper.mjs")], { detached: true, stdio: ["pipe", "ignore", "inherit"] });
  reaper.unref();
  const tell = (line) => reaper.stdin.write(`${line}\n`);
  tell(`remove ${root}`);
  const programs = [];
  const track = (program) => {
    programs.push(program);
    tell(`group ${program.child.pid}`);
    return program;
  };

  const community = {
    root,
    members: [],
    cloud: null,
    relay: null,
    owner: null,
    browser: null,
    stop,
    track,
    addMember,
    signUp,
    activate,
    setStatus,
    findProfile,
    publishRelease,
    open,
    api,
    rpc,
    memberEnv,
  };

  let stopped = false;
  let launching = null;
  async function stop() {
    if (stopped) return;
    stopped = true;
    await community.browser?.close().catch(() => undefined);
    // Members first, the cloud last: it stops its cluster on the way out.
    await Promise.all(programs.slice().reverse().filter((p) => p !== community.cloud?.program).map((p) => p.stop()));
    await community.cloud?.program.stop();
    rmSync(root, { recursive: true, force: true });
    reaper.stdin.end();
  }

  try {
    const cloudFolder = join(root, "cloud");
    mkdirSync(cloudFolder);
    tell(`postgres ${join(cloudFolder, "postgres", "data")}`);
    const key = `sb_publishable_${secret(24)}`;
    const cloudProgram = track(
      await startProgram(bins.cloud, ["serve", "--ephemeral", "--data-dir", cloudFolder, "--listen", "127.0.0.1:0", "--publishable-key", key, ...cloudArgs], {
        name: "cloud",
        ready: (line) => (line.startsWith("{") ? JSON.parse(line) : null),
        log,
        timeoutMs: 120000,
      }),
    );
    community.cloud = { url: cloudProgram.ready.url, key: cloudProgram.ready.publishableKey, dataDir: cloudFolder, program: cloudProgram };

    const relayProgram = track(
      await startProgram(bins.relay, ["--listen", "127.0.0.1:0"], {
        name: "relay",
        stream: "stderr",
        ready: (line) => line.match(/listening on udp (\S+)/)?.[1] ?? null,
        log,
      }),
    );
    community.relay = { address: relayProgram.ready, program: relayProgram };

    community.owner = await createOwner();
    const list = typeof members === "number" ? Array.from({ length: members }, () => ({})) : members;
    for (const options of list) await addMember(options);
    return community;
  } catch (error) {
    await stop();
    throw error;
  }

  // ---- The cloud's API, as a client speaks it ----

  // One request to the cloud; resolves with {status, body} (body parsed when it is JSON).
  async function api(path, { method = "GET", body, token, headers = {} } = {}) {
    const res = await fetch(community.cloud.url + path, {
      method,
      headers: {
        apikey: community.cloud.key,
        Authorization: `Bearer ${token ?? community.cloud.key}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      // not JSON
    }
    return { status: res.status, body: parsed };
  }

  // A remote procedure as `token` (the owner's by default); throws on an error answer.
  async function rpc(name, params = {}, token = community.owner.session.access_token) {
    const { status, body } = await api(`/rest/v1/rpc/${name}`, { method: "POST", body: params, token });
    if (status >= 300) throw new Error(`${name}: ${status} ${JSON.stringify(body)}`);
    return body;
  }

  async function signIn(email, password) {
    const { status, body } = await api("/auth/v1/token?grant_type=password", { method: "POST", body: { email, password } });
    if (status !== 200) throw new Error(`sign-in of ${email}: ${status} ${JSON.stringify(body)}`);
    return body;
  }

  // The protected owner, made by the cloud's administrative command, then signed in.
  async function createOwner() {
    const email = `owner-${process.pid}@example.test`;
    const password = newPassword();
    const made = spawnSync(bins.cloud, ["admin", "create-owner", "--email", email, "--artist-name", "Dueña", "--data-dir", community.cloud.dataDir], {
      input: `${password}\n`,
      encoding: "utf8",
    });
    if (made.status !== 0) throw new Error(`create-owner: ${made.stderr}`);
    const { id } = JSON.parse(made.stdout.split("\n")[0]);
    return { id, email, password, artistName: "Dueña", session: await signIn(email, password) };
  }

  // Signs a member up through the API (as the sign-in screen does) and keeps the session.
  async function signUp(member) {
    const { status, body } = await api("/auth/v1/signup", {
      method: "POST",
      body: { email: member.email, password: member.password, data: { artist_name: member.artistName, professional_link: "" } },
    });
    if (status !== 200) throw new Error(`sign-up of ${member.email}: ${status} ${JSON.stringify(body)}`);
    member.id = body.user.id;
    member.session = body;
    return member;
  }

  // The profile row of an account, as the administration panel lists it (found by id or e-mail).
  async function findProfile(member) {
    const rows = await rpc("admin_list_profiles");
    return rows.find((p) => (member.id ? p.id === member.id : p.email === member.email.toLowerCase())) ?? null;
  }

  // The owner approves the member for `days` days, through the same procedure as the panel.
  async function activate(member, { days = 30 } = {}) {
    return setStatus(member, "active", { days });
  }

  async function setStatus(member, status, { days } = {}) {
    const profile = await findProfile(member);
    if (!profile) throw new Error(`no profile for ${member.email}`);
    member.id = profile.id;
    const params = { target_user: profile.id, new_status: status };
    if (days !== undefined) params.subscription_days = days;
    await rpc("review_profile", params);
    return findProfile(member);
  }

  // Publishes a release archive for `platform` with the cloud's administrative command.
  async function publishRelease({ version, platform: target = platform, mandatory = false, notes = "", bytes = "release" }) {
    const file = join(root, `release-${target}-${version}.tar.gz`);
    writeFileSync(file, bytes);
    const args = ["admin", "publish-release", "--file", file, "--version", version, "--platform", target,
                  "--public-url", community.cloud.url, "--data-dir", community.cloud.dataDir];
    if (notes) args.push("--notes", notes);
    if (mandatory) args.push("--mandatory");
    const done = spawnSync(bins.cloud, args, { encoding: "utf8" });
    if (done.status !== 0) throw new Error(`publish-release: ${done.stderr}`);
    return JSON.parse(done.stdout.split("\n")[0]);
  }

  // ---- Members ----

  // The environment of a program of this community with its own HOME.
  function memberEnv(home) {
    return {
      ...homeEnv(home),
      DJT_CLOUD_URL: community.cloud.url,
      DJT_CLOUD_PUBLISHABLE_KEY: community.cloud.key,
      DJT_P2P_RELAY: community.relay.address,
    };
  }

  // A member: its own HOME and `dj-tarsel serve`. Options: name, artistName, email, password,
  // signUp (default true), active (default true, needs signUp), days (access period), serve
  // (default true; false: an account and a HOME only, e.g. for `dj-tarsel console`), env (more
  // run-time settings, e.g. the chart services' addresses).
  async function addMember({ name, artistName, email, password, signUp: doSignUp = true, active = true, days = 30,
                             serve: doServe = true, env = {} } = {}) {
    const index = community.members.length + 1;
    name ??= `member${index}`;
    const home = join(root, "members", name);
    mkdirSync(home, { recursive: true, mode: 0o700 });
    const member = {
      name,
      artistName: artistName ?? `DJ ${name}`,
      email: email ?? `${name}-${process.pid}@example.test`,
      password: password ?? newPassword(),
      home,
      env: { ...memberEnv(home), ...env },
      id: null,
      session: null,
      url: null,
      page: null,
    };
    if (doServe) {
      const serve = track(
        await startProgram(bins.core, ["serve", "--listen", "127.0.0.1:0"], {
          name,
          env: member.env,
          ready: (line) => (line.startsWith("http://") ? line.trim() : null),
          log,
        }),
      );
      member.url = serve.ready;
      member.program = serve;
    }
    if (doSignUp) await signUp(member);
    if (doSignUp && active) await activate(member, { days });
    community.members.push(member);
    return member;
  }

  // Opens a member's page in its own browser context (own storage) and waits for the first
  // paint of the interface. The page is ready to drive: member.page.getByLabel("Correo")…
  async function open(member, { viewport = { width: 1440, height: 900 } } = {}) {
    // One browser for the whole community, also when pages are opened at the same time.
    launching ??= chromium.launch({ executablePath: chromiumPath, args: chromiumArgs }).then((browser) => {
      // Playwright starts the browser in its own process group.
      const pid = browser.process?.()?.pid;
      if (pid) tell(`group ${pid}`);
      return browser;
    });
    community.browser = await launching;
    const context = await community.browser.newContext({ viewport, locale: "es-ES" });
    // The printed token opens one page: a member's later pages carry the session cookie the
    // first one got, as a browser that keeps its cookies would.
    if (member.cookies) await context.addCookies(member.cookies);
    const page = await context.newPage();
    if (log) page.on("console", (m) => process.stderr.write(`[${member.name} page] ${m.type()}: ${m.text()}\n`));
    await page.goto(member.url);
    await page.waitForSelector("#root > *", { state: "attached", timeout: 20000 });
    member.cookies = await context.cookies();
    member.page = page;
    return page;
  }
}
