// Helpers for driving a member's page: signing in, tabs, the page's own dialogs, screenshots.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

// Signs `account` ({email, password}) in and waits for the shell.
export async function enterShell(page, account) {
  await page.getByLabel("Correo").fill(account.email);
  await page.getByLabel("Contraseña").fill(account.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 30000 });
}

export function navButton(page, name) {
  return page.getByRole("navigation", { name: "Secciones" }).getByRole("button", { name, exact: true });
}

export async function openTab(page, name) {
  await navButton(page, name).click();
}

// Answers the page's confirmation or text prompt (`text` fills the prompt's field first).
export async function answerDialog(page, { question, text, accept = true }) {
  const dialog = page.getByRole("dialog", { name: "DJ Tarsels" }).filter({ hasText: question });
  await dialog.waitFor({ timeout: 10000 });
  if (text !== undefined) await dialog.getByRole("textbox").fill(text);
  await dialog.getByRole("button", { name: accept ? "Aceptar" : "Cancelar" }).click();
  await dialog.waitFor({ state: "detached" });
}

// Waits until `locator` is there and says how long it took after `since`.
export async function within(what, locator, since, timeout = 5000) {
  await locator.waitFor({ timeout });
  console.log(`# ${what}: ${Date.now() - since} ms`);
}

// A screenshot into DJT_SHOT_DIR when it is set (for a look at the screens).
export async function shoot(page, name) {
  const dir = process.env.DJT_SHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(dir, `${name}.png`) });
}
