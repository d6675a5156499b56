// The real programs under the library's integration tests: a throw-away community cloud (the
// gateway's own harness) and a `dj-tarsel console` core whose bridge the page's code uses.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll } from "vitest";
import { deliver, useTransport } from "../src/foundation/bridge";
import { startCloud, type Cloud } from "../../cloud/gateway/it/harness.ts";

export { activate, member, startCloud, type Cloud, type Member } from "../../cloud/gateway/it/harness.ts";


const here = dirname(fileURLToPath(import.meta.url));
export const coreBin = process.env.DJT_BIN ?? join(here, "../../build/bin/dj-tarsel");

export type Core = { home: string; pid: number; stop(): Promise<void> };

// Starts a core with a private HOME and makes it the bridge of the code under test.
export async function startCore(): Promise<Core> {
  const home = mkdtempSync(join(tmpdir(), "djt-library-it-"));
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
  for (const [key, sub] of [
    ["XDG_DATA_HOME", ".local/share"],
    ["XDG_CONFIG_HOME", ".config"],
    ["XDG_CACHE_HOME", ".cache"],
  ]) {
    env[key] = join(home, sub);
    mkdirSync(env[key]!, { recursive: true });
  }
  const child = spawn(coreBin, ["console"], { env, stdio: ["pipe", "pipe", "inherit"] });
  createInterface({ input: child.stdout! }).on("line", (line) => deliver(line));
  useTransport({ send: (message) => void child.stdin!.write(message + "\n") });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    home,
    pid: child.pid!,
    stop: async () => {
      useTransport(null);
      child.stdin!.end();
      const timer = setTimeout(() => child.kill("SIGTERM"), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// An ID3v2.4 tag with UTF-8 text frames (and a comment), followed by a few bytes of audio.
export function taggedMp3(tags: { title?: string; artist?: string; genre?: string; comment?: string }): Buffer {
  const syncsafe = (n: number) => Buffer.from([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f]);
  const frame = (id: string, body: Buffer) => Buffer.concat([Buffer.from(id, "latin1"), syncsafe(body.length), Buffer.from([0, 0]), body]);
  const text = (id: string, value: string) => frame(id, Buffer.concat([Buffer.from([3]), Buffer.from(value, "utf8")]));
  const frames: Buffer[] = [];
  if (tags.title) frames.push(text("TIT2", tags.title));
  if (tags.artist) frames.push(text("TPE1", tags.artist));
  if (tags.genre) frames.push(text("TCON", tags.genre));
  if (tags.comment)
    frames.push(frame("COMM", Buffer.concat([Buffer.from([3]), Buffer.from("spa"), Buffer.from([0]), Buffer.from(tags.comment, "utf8")])));
  const body = Buffer.concat(frames);
  const header = Buffer.concat([Buffer.from("ID3"), Buffer.from([4, 0, 0]), syncsafe(body.length)]);
  return Buffer.concat([header, body, Buffer.alloc(417, 0)]);
}

// Writes `count` media files below `root` (names from `name(i)`), each a few bytes unless
// `content` says otherwise.
export function makeFiles(root: string, count: number, name: (i: number) => string, content?: (i: number) => Buffer): string[] {
  const paths: string[] = [];
  for (let i = 0; i < count; i++) {
    const path = join(root, name(i));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content ? content(i) : Buffer.from(`audio ${i}`));
    paths.push(path);
  }
  return paths;
}

export function until<T>(check: () => T | undefined | null | false | Promise<T | undefined | null | false>, timeoutMs = 60_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const tick = async () => {
      try {
        const value = await check();
        if (value) return resolve(value);
      } catch (error) {
        if (Date.now() > deadline) return reject(error);
      }
      if (Date.now() > deadline) return reject(new Error("condition not met in time"));
      setTimeout(tick, 100);
    };
    void tick();
  });
}

// A cloud and a core for the file's tests, started before them and stopped after.
export function cloudAndCore(): { cloud: Cloud; core: Core } {
  const programs = {} as { cloud: Cloud; core: Core };
  beforeAll(async () => {
    [programs.cloud, programs.core] = await Promise.all([startCloud(), startCore()]);
  });
  afterAll(async () => {
    await programs.core?.stop();
    await programs.cloud?.stop();
  });
  return programs;
}
