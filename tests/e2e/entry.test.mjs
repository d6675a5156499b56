// The member's way in, in Chromium against a whole community: sign-up and admission, the shell
// and its live directory, refused and suspended sign-ins, sign-out, and the update prompt.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startCommunity } from "./community.mjs";

let community;
before(async () => {
  community = await startCommunity();
});
after(async () => {
  await community?.stop();
});

const wide = { width: 1700, height: 1000 }; // wide enough for the rail

async function signIn(page, member) {
  await page.getByLabel("Correo").fill(member.email);
  await page.getByLabel("Contraseña").fill(member.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
}

// The rail shows on tabs other than Search and Charts.
async function railOf(page) {
  await page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name: "Transfers" }).click();
  return page.locator(".dashboard-rail");
}

test("a new member waits in 'Preparando tu cuenta' and enters by themselves once the owner activates them", async () => {
  const luna = await community.addMember({ name: "luna", artistName: "DJ Luna", signUp: false });
  const page = await community.open(luna, { viewport: wide });
  await page.getByRole("button", { name: "Crear cuenta" }).click();
  await page.getByLabel("Correo").fill(luna.email);
  await page.getByLabel("Contraseña").fill(luna.password);
  await page.getByLabel("Nombre de DJ").fill(luna.artistName);
  await page.getByRole("button", { name: "Crear cuenta y entrar" }).click();
  await page.getByRole("heading", { name: "Preparando tu cuenta" }).waitFor({ timeout: 15000 });
  await page.getByText(/un administrador debe aprobar tu solicitud/).waitFor();

  await community.activate(luna);
  const activated = Date.now();
  await page.locator(".app-shell").waitFor({ timeout: 4000 });
  console.log(`# the shell appeared ${Date.now() - activated} ms after the activation`);
  assert.equal(await page.locator(".sidebar-user").getByText(luna.email).count(), 1);
});

test("two members see each other online in the rail", async () => {
  const luna = community.members.find((m) => m.name === "luna");
  const sol = await community.addMember({ name: "sol", artistName: "DJ Sol" });
  const page = await community.open(sol, { viewport: wide });
  await signIn(page, sol);
  await page.locator(".app-shell").waitFor({ timeout: 15000 });
  for (const [viewer, other] of [[sol, luna], [luna, sol]]) {
    const rail = await railOf(viewer.page);
    await rail.getByText("2 en línea").waitFor({ timeout: 45000 });
    const row = rail.locator(".online-user", { hasText: other.artistName });
    await row.getByText("En línea · P2P disponible").waitFor({ timeout: 20000 });
  }
});

test("a wrong password gets the wording table's first sentence, and sign-out returns to the sign-in screen", async () => {
  const sol = community.members.find((m) => m.name === "sol");
  await sol.page.getByRole("button", { name: "Salir" }).click();
  await sol.page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor({ timeout: 10000 });
  await signIn(sol.page, { ...sol, password: "wrong-pass" });
  await sol.page
    .locator(".application-sent")
    .getByText("El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Crear cuenta”.")
    .waitFor({ timeout: 10000 });
});

test("a suspended member sees 'Acceso no disponible' and can sign out from there", async () => {
  const sol = community.members.find((m) => m.name === "sol");
  await community.setStatus(sol, "suspended");
  await signIn(sol.page, sol);
  await sol.page.getByRole("heading", { name: "Acceso no disponible" }).waitFor({ timeout: 15000 });
  await sol.page.getByText("Estado actual: suspended.").waitFor();
  await sol.page.getByRole("button", { name: "Cerrar sesión" }).click();
  await sol.page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor({ timeout: 10000 });
});

// Opens a fresh page of `member` and waits until its release check has had its answer.
async function freshPage(member) {
  const page = await member.page.context().newPage();
  const checked = page.waitForResponse((r) => r.url().includes("/rpc/get_latest_app_release"), { timeout: 20000 });
  await page.goto(member.url);
  await checked;
  await page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor();
  return page;
}

const prompt = (page) => page.getByRole("dialog", { name: "Actualización de DJ Tarsels disponible" });

test("the update prompt: the same version or another platform's release, none; a newer one, dismissable; a mandatory one, not", async () => {
  const sol = community.members.find((m) => m.name === "sol");
  await community.publishRelease({ version: "0.2.33" });
  await community.publishRelease({ version: "9.0.0", platform: "macos-x86_64" });
  let page = await freshPage(sol);
  await page.waitForTimeout(300);
  assert.equal(await prompt(page).count(), 0, "no prompt for the running version");
  await page.close();

  await community.publishRelease({ version: "0.2.34", notes: "Mejoras de presencia\nCorrecciones" });
  page = await freshPage(sol);
  await prompt(page).waitFor({ timeout: 10000 });
  assert.equal(await prompt(page).getByRole("heading").textContent(), "DJ Tarsels 0.2.34");
  assert.match(await prompt(page).textContent(), /Versión instalada: 0\.2\.33\./);
  await page.getByRole("button", { name: "Ahora no" }).click();
  await prompt(page).waitFor({ state: "detached" });
  await page.getByRole("heading", { name: "Entrar a DJ Tarsels" }).waitFor();
  await page.close();

  await community.publishRelease({ version: "0.2.35", mandatory: true });
  page = await freshPage(sol);
  await prompt(page).waitFor({ timeout: 10000 });
  assert.equal(await prompt(page).getByRole("heading").textContent(), "DJ Tarsels 0.2.35");
  assert.equal(await page.getByRole("button", { name: "Ahora no" }).count(), 0, "a mandatory release cannot be dismissed");
  await page.keyboard.press("Escape");
  assert.equal(await prompt(page).count(), 1);
  await page.close();
});
