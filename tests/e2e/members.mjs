// What the transfer journeys and the transfer bench do alike with members of a bench
// community: wait for a condition, run a helper program, sign a member in, authorise a folder
// from the profile, make media files.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// A music folder must hold more than 1000 media files to be authorised.
export const FILLER = 1001;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it answers something truthy (a thrown error counts as not yet).
export async function until(what, check, timeoutMs = 30000, everyMs = 250) {
  const started = Date.now();
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(everyMs);
  }
}

// Runs a program to its end; its output, or an error with its messages.
export function run(cmd, args, options = {}) {
  const done = spawnSync(cmd, args, { encoding: "utf8", ...options });
  if (done.status !== 0) throw new Error(`${cmd} ${args[0] ?? ""}: ${done.stderr}`);
  return done.stdout;
}

// Opens the member's page and signs in through the sign-in screen.
export async function signIn(community, member, viewport) {
  const page = await community.open(member, viewport ? { viewport } : {});
  await page.getByLabel("Correo").fill(member.email);
  await page.getByLabel("Contraseña").fill(member.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 20000 });
  return page;
}

// A library for `member`'s HOME: FILLER small files plus `files` made by `make(path)` in "Sets".
export function makeLibrary(member, files) {
  const library = join(member.home, "música");
  run("python3", [join(here, "library/make-plain-library.py"), library, String(FILLER)]);
  mkdirSync(join(library, "Sets"));
  for (const [name, make] of Object.entries(files)) make(join(library, "Sets", name));
  return library;
}

// A tagged MP3 of a second of tone.
export const taggedMp3 = (title, frequency = 440) => (path) =>
  run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${frequency}:duration=1`, "-ac", "1", "-ar", "22050",
                 "-c:a", "libmp3lame", "-b:a", "64k", "-metadata", `title=${title}`, "-metadata", "artist=DJ Alba",
                 "-metadata", "genre=House", path]);

// A WAV of `mib` MiB of tone.
export const bigWave = (mib) => (path) =>
  run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=220:duration=${Math.ceil((mib * 1024 * 1024) / (48000 * 4))}`,
                 "-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le", path]);

// The member authorises `library` from the profile, and its runner publishes it all.
export async function authoriseFromProfile(community, member, library, expected) {
  const page = member.page;
  await page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: "Profile" }).click();
  await page.getByRole("button", { name: "＋ Autorizar carpeta" }).click();
  await page.getByLabel("Ruta de la carpeta").fill(library);
  await page.getByRole("button", { name: "Aceptar" }).click();
  await page.getByRole("dialog").getByText("Confirmo que esta carpeta contiene versiones propias").waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "Aceptar" }).click();
  await until("the catalogue", async () =>
    (await community.rpc("get_available_track_count", {}, member.session.access_token)) >= expected, 300000, 1000);
}
