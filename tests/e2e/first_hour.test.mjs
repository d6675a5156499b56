// A newcomer's first hour, in Chromium against a whole community: sign-up and the approval
// hint, the owner's pending count and approval, the folder chooser under `serve`, a download
// from the shared-folder browser with its feedback, and ▶ on an online DJ's track that has no
// offer yet (asked for, "Preparando…", then played).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startCommunity } from "./community.mjs";
import { FILLER, authoriseFromProfile, makeLibrary, signIn, taggedMp3 } from "./members.mjs";
import { answerDialog, enterShell, openTab, shoot } from "./pages.mjs";

const wide = { width: 1500, height: 940 };
let community;
let alba;
let owner;
let nuevo;

before(async () => {
  community = await startCommunity({ members: [{ name: "alba", artistName: "DJ Alba" }] });
  [alba] = community.members;
  // Alba shares a folder of her own, and stays online.
  const library = makeLibrary(alba, { "Tema uno.mp3": taggedMp3("Tema uno", 440), "Tema dos.mp3": taggedMp3("Tema dos", 550) });
  await signIn(community, alba, wide);
  await authoriseFromProfile(community, alba, library, FILLER + 2);
  // The owner's desk.
  const desk = await community.addMember({ name: "desk", signUp: false });
  owner = await community.open(desk, { viewport: wide });
  await enterShell(owner, community.owner);
});
after(async () => {
  await community?.stop();
});

test("a sign-up is told an administrator must approve it; the owner sees it counted and approves it", async () => {
  nuevo = await community.addMember({ name: "nuevo", artistName: "DJ Nuevo", signUp: false });
  const page = await community.open(nuevo, { viewport: wide });
  await page.getByRole("button", { name: "Crear cuenta" }).click();
  await page.getByLabel("Correo").fill(nuevo.email);
  await page.getByLabel("Contraseña").fill(nuevo.password);
  await page.getByLabel("Nombre de DJ").fill(nuevo.artistName);
  await page.getByRole("button", { name: "Crear cuenta y entrar" }).click();
  await page.getByRole("heading", { name: "Preparando tu cuenta" }).waitFor({ timeout: 15000 });
  await page.getByText(/un administrador debe aprobar tu solicitud/).waitFor();
  await shoot(page, "first-hour-pending");

  await owner.locator(".nav-item .nav-count", { hasText: "1" }).waitFor({ timeout: 10000 });
  await openTab(owner, "Admin");
  await owner.getByText("1 solicitud pendiente de aprobación.").waitFor();
  await shoot(owner, "first-hour-admin-pending");
  const row = owner.locator("article.admin-member").filter({ has: owner.getByText("DJ Nuevo", { exact: true }) });
  await row.getByRole("button", { name: "Reactivar" }).click();
  await answerDialog(owner, { question: "¿Autorizar el acceso de DJ Nuevo a DJ Tarsels?" });
  await owner.getByText("Acceso autorizado: DJ Nuevo ya puede entrar a DJ Tarsels.").waitFor();
  await page.locator(".app-shell").waitFor({ timeout: 10000 });
  await owner.locator(".nav-item .nav-count").waitFor({ state: "detached", timeout: 10000 });
});

test("under serve the folder chooser walks real folders and refuses one that does not exist", async () => {
  const page = nuevo.page;
  mkdirSync(join(nuevo.home, "Descargas"));
  await openTab(page, "Browser for files");
  await page.getByRole("button", { name: "Seleccionar carpeta" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "▸ Descargas" }).waitFor({ timeout: 10000 });
  assert.match(await dialog.getByTestId("carpeta-actual").textContent(), new RegExp(`${nuevo.home.split("/").pop()}\\u200E?$`));
  await dialog.getByLabel("Ruta de la carpeta").fill(join(nuevo.home, "No existe"));
  await dialog.getByRole("button", { name: "Aceptar" }).click();
  await dialog.getByText("Esa carpeta no existe o no se puede abrir. Elige una carpeta existente.").waitFor();
  await dialog.getByRole("button", { name: "▸ Descargas" }).click();
  await dialog.getByText("Esta carpeta no tiene subcarpetas.").waitFor();
  await shoot(page, "first-hour-chooser");
  await dialog.getByRole("button", { name: "Aceptar" }).click();
  await page.getByText("Carpeta de descargas guardada permanentemente.").waitFor({ timeout: 10000 });
  await page.locator(".routing-path", { hasText: "Descargas" }).waitFor();
});

test("DOWNLOAD in the browser says at once that the file is coming, and it completes", async () => {
  const page = nuevo.page;
  await page.locator(".dj-entry", { hasText: "DJ Alba" }).dblclick();
  await page.locator(".root-entry, [title='Doble clic para abrir la carpeta']").first().dblclick();
  await page.getByTitle("Doble clic para abrir subcarpeta").filter({ hasText: "Sets" }).dblclick();
  const file = page.getByTitle("Doble clic para descargar").filter({ hasText: "Tema uno" });
  await file.getByRole("button", { name: "DOWNLOAD" }).click();
  await page.getByText(/^Descargando Tema uno… el progreso aparece en Transfers\.$|^Solicitud enviada al DJ emisor/).waitFor({ timeout: 5000 });
  await shoot(page, "first-hour-browser-download");
  await openTab(page, "Transfers");
  await page.locator(".transfer-table-row", { hasText: "Tema uno" }).locator(".status-completed").waitFor({ timeout: 90000 });
});

test("▶ on an online DJ's track with no offer yet asks for it, says it is preparing, and plays", async () => {
  const page = nuevo.page;
  await openTab(page, "Search");
  const input = page.getByLabel("Buscar en toda la red");
  await input.fill("Tema dos");
  await input.press("Enter");
  const row = page.locator(".result-row", { has: page.locator(".result-name", { hasText: "Tema dos" }) });
  await row.getByRole("button", { name: "DOWNLOAD" }).waitFor({ timeout: 30000 }); // Alba is online
  // Nobody asked for this file yet: its owner has published no offer.
  const token = alba.session.access_token;
  const tracks = await community.api(`/rest/v1/tracks?owner_id=eq.${alba.id}&file_name=eq.${encodeURIComponent("Tema dos.mp3")}&select=id`, { token });
  const offers = await community.api(`/rest/v1/file_offers?track_id=eq.${tracks.body[0].id}&available=eq.true&select=id`, { token });
  assert.equal(offers.body.length, 0, "no offer before ▶");
  await row.getByRole("button", { name: /^Reproducir / }).click();
  const dock = page.locator(".player-dock");
  await dock.getByText("Preparando Tema dos…", { exact: true }).waitFor({ timeout: 10000 });
  await shoot(page, "first-hour-preparing");
  await dock.getByRole("button", { name: "Pausar" }).waitFor({ timeout: 90000 });
  assert.doesNotMatch(await dock.textContent(), /Preparando/);
});
