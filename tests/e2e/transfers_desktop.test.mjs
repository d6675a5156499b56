// The first step of the transfer journey in the real desktop window under Xvfb: A (a served
// member in Chromium) authorises a folder; B, in the desktop program, finds A's track, presses
// DOWNLOAD and gets it; screenshots of B's search results and Transfers view.
// Run inside a private session bus: dbus-run-session -- node --test transfers_desktop.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { bins, startCommunity } from "./community.mjs";
import { startProgram } from "./lib.mjs";
import { authoriseFromProfile, FILLER, makeLibrary, run, signIn, sleep, taggedMp3, until } from "./members.mjs";

const shots = process.env.DJT_SHOT_DIR ?? null;

let community;
let alba;
let bruno;
let display;
let desktop;

// A GVariant text tuple of one string, as gdbus prints it: ('…',)
function gvariantString(text) {
  const body = text.trim().replace(/^\('/, "").replace(/',\)$/, "");
  return body.replace(/\\(u[0-9a-fA-F]{4}|.)/g, (_, c) =>
    c.length === 5 ? String.fromCharCode(Number.parseInt(c.slice(1), 16)) : ({ n: "\n", t: "\t" })[c] ?? c);
}

// Runs `body` as an async function in the desktop window's page; its JSON result, parsed.
function evaluate(body) {
  const out = run("gdbus", ["call", "--session", "--dest", "com.djtarsel.desktop", "--object-path", "/com/djtarsel/desktop/Automation",
                            "--method", "com.djtarsel.desktop.Automation.Evaluate", body], { timeout: 20000 });
  const json = gvariantString(out);
  return json === "" || json === "undefined" ? undefined : JSON.parse(json);
}

const inPage = (body) => until(`the page: ${body.slice(0, 60)}`, () => evaluate(body), 60000, 500);

function windowId() {
  const tree = run("xwininfo", ["-display", display, "-root", "-tree"]);
  return [...tree.matchAll(/(0x[0-9a-f]+) "DJ Tarsels".*?(\d+)x(\d+)\+/g)].find((m) => Number(m[2]) > 100)?.[1];
}

async function shoot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  await sleep(1000);
  run("import", ["-display", display, "-window", windowId(), join(shots, name)]);
}

const FILL = `
const set = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const byLabel = (text) => [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === text).control;
const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const nav = (tab) => [...document.querySelectorAll('nav[aria-label="Secciones"] button')].find((b) => b.textContent.includes(tab)).click();
`;

before(async () => {
  community = await startCommunity({
    members: [
      { name: "alba", artistName: "DJ Alba" },
      { name: "bruno", artistName: "DJ Bruno", serve: false },
    ],
  });
  [alba, bruno] = community.members;
  const library = makeLibrary(alba, { "Lucero.mp3": taggedMp3("Lucero del alba") });
  await signIn(community, alba);
  await authoriseFromProfile(community, alba, library, FILLER + 1);

  const xvfb = community.track(
    await startProgram("Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      name: "xvfb",
      ready: (line) => (/^\d+$/.test(line.trim()) ? line.trim() : null),
    }),
  );
  display = `:${xvfb.ready}`;
  const runtime = join(bruno.home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  desktop = community.track(
    await startProgram(bins.core, [], {
      name: "bruno-desktop",
      env: { ...bruno.env, DISPLAY: display, DJT_AUTOMATION: "1", GTK_A11Y: "none", NO_AT_BRIDGE: "1", XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: "" },
      ready: null,
    }),
  );
  await until("the sign-in screen in the window", () => evaluate("return !!document.querySelector('.login-card');"), 90000, 500);
});
after(async () => {
  await community?.stop();
});

test("B, in the desktop window, finds A's track, downloads it and sees it completed", async () => {
  evaluate(`${FILL} set(byLabel('Correo'), ${JSON.stringify(bruno.email)}); set(byLabel('Contraseña'), ${JSON.stringify(bruno.password)});
            button('Entrar').click(); return true;`);
  await inPage("return !!document.querySelector('.app-shell');");
  // The member's download folder, as the system folder chooser would set it on the first
  // DOWNLOAD (the native dialog is not driven here).
  const downloads = join(bruno.home, "Descargas DJ");
  mkdirSync(downloads);
  evaluate(`localStorage.setItem('djt-download-root', ${JSON.stringify(downloads)}); return true;`);

  evaluate(`${FILL} nav('Search'); return true;`);
  await inPage("return !!document.querySelector('#track-search-input');");
  evaluate(`${FILL} set(document.querySelector('#track-search-input'), 'Lucero');
            document.querySelector('#track-search-input').form.requestSubmit(); return true;`);
  // The directory's online set is read every 15 s.
  await inPage("return [...document.querySelectorAll('.result-row.online-file')].some((r) => r.textContent.includes('Lucero'));");
  await shoot("desktop-transfers-search.png");

  const pressed = Date.now();
  evaluate(`${FILL} const row = [...document.querySelectorAll('.result-row.online-file')].find((r) => r.textContent.includes('Lucero'));
            button('DOWNLOAD', row).click(); return true;`);
  await inPage("return !!document.querySelector('.transfers-page');");
  await until("the completed row in the window", () =>
    evaluate(`return [...document.querySelectorAll('.transfer-table-row')].some((r) =>
               r.textContent.includes('Lucero') && r.querySelector('.status-completed') && r.textContent.includes('100%'));`), 90000, 500);
  console.log(`# desktop: DOWNLOAD to a completed row in ${Date.now() - pressed} ms`);
  assert.equal(readdirSync(downloads).filter((name) => name.endsWith("-Lucero.mp3")).length, 1, "the file is in B's download folder");
  await shoot("desktop-transfers-view.png");
});
