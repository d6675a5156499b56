// The owner runs the community from the panel in Chromium: a new sign-up appears by itself and is
// approved, roles and periods change, a folder is hidden and removed after verification, a group
// is deleted, a catalogue refresh is completed by the member's program, a member is suspended;
// an admin who is not the owner is refused the owner's actions; every action is in the activity.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startCommunity } from "./community.mjs";
import { answerDialog, enterShell, openTab, shoot, within } from "./pages.mjs";

let community;
let sol;
let carla;
let adri;
let panel;
let folderId;

const wide = { width: 1600, height: 1000 };

before(async () => {
  community = await startCommunity({
    members: [
      { name: "sol", artistName: "DJ Sol" },
      { name: "carla", artistName: "DJ Carla", serve: false },
      { name: "adri", artistName: "DJ Adri" },
    ],
  });
  [sol, carla, adri] = community.members;
  await community.rpc("admin_set_profile_role", { target_user: adri.id, new_role: "admin", reason: "Preparación" });

  // Carla's published folder, through the calls her program makes.
  const token = carla.session.access_token;
  const made = await community.api("/rest/v1/music_folders", {
    method: "POST",
    token,
    headers: { Prefer: "return=representation" },
    body: { owner_id: carla.id, local_path: "/música/Merengue 2024", display_name: "Merengue 2024", authorization_confirmed_at: new Date().toISOString() },
  });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  folderId = made.body[0].id;
  const items = ["Olga Tañón - Muchacho malo.mp3", "Sergio Vargas - La quiero a morir.mp3", "Fernandito Villalona - Dominicano soy.mp3"]
    .map((path) => ({ folder_id: folderId, source_relative_path: path, bytes: 4000000, audio_format: "mp3", genre: "Merengue" }));
  await community.rpc("publish_inventory_batch", { items, p_revision: 1 }, token);

  // The owner's desk: a program of its own, where the owner signs in.
  const desk = await community.addMember({ name: "desk", signUp: false });
  panel = await community.open(desk, { viewport: wide });
  await enterShell(panel, community.owner);
  await openTab(panel, "Admin");
  await panel.getByRole("heading", { name: "Miembros de DJ Tarsels" }).waitFor();

  await community.open(sol, { viewport: wide });
  await enterShell(sol.page, sol);
});
after(async () => {
  await community?.stop();
});

const memberRow = (name) => panel.locator("article.admin-member").filter({ has: panel.getByText(name, { exact: true }) });
const message = (text) => panel.locator(".admin-message").getByText(text, { exact: true });

async function searchAs(member, words) {
  const page = await community.rpc("search_tracks_cursor_page", { p_query: words, p_limit: 10 }, member.session.access_token);
  return (page.rows ?? page.items ?? page.data ?? []).length;
}

test("a new sign-up appears in the open panel by itself, and the owner approves it for the chosen period", async () => {
  const signedUp = Date.now();
  await community.addMember({ name: "nuevo", artistName: "DJ Nuevo", active: false, serve: false });
  const row = memberRow("DJ Nuevo");
  await within("the new sign-up appears in the open panel", row.getByRole("button", { name: "Reactivar" }), signedUp);
  assert.match(await row.textContent(), /pending · Sin suscripción/);
  // The request is counted on the Admin tab and at the top of the panel.
  await panel.locator(".nav-item .nav-count", { hasText: "1" }).waitFor({ timeout: 5000 });
  await panel.getByText("1 solicitud pendiente de aprobación.").waitFor();

  await panel.getByLabel("Duración para nuevas autorizaciones (días)").fill("60");
  await row.getByRole("button", { name: "Reactivar" }).click();
  await answerDialog(panel, { question: "¿Autorizar el acceso de DJ Nuevo a DJ Tarsels?" });
  await message("Acceso autorizado: DJ Nuevo ya puede entrar a DJ Tarsels.").waitFor();
  await panel.locator(".nav-item .nav-count").waitFor({ state: "detached", timeout: 5000 });
  await row.getByText(/active · Hasta/).waitFor({ timeout: 5000 });
  const nuevo = await community.findProfile(community.members.find((m) => m.name === "nuevo"));
  const days = (Date.parse(nuevo.subscription_expires_at) - Date.now()) / 86400000;
  assert.ok(days > 59.9 && days < 60.1, `60 days granted, got ${days}`);
});

test("roles and periods: the reason is asked and kept, +1 año adds 365 days; the owner's row offers nothing", async () => {
  const row = memberRow("DJ Sol");
  await row.getByRole("button", { name: "Hacer Moderador" }).click();
  await answerDialog(panel, { question: "¿Cambiar el rol de DJ Sol de DJ a Moderador?" });
  await answerDialog(panel, { question: "Motivo del cambio de rol (quedará en el registro):", text: "Modera la cabina" });
  await message("DJ Sol ahora tiene el rol Moderador.").waitFor();
  await row.getByRole("button", { name: "Quitar Moderador" }).waitFor({ timeout: 5000 });
  assert.equal(await row.locator(".moderator-badge").textContent(), "Moderador");

  const before = Date.parse((await community.findProfile(sol)).subscription_expires_at);
  await row.getByRole("button", { name: "+1 año" }).click();
  await message("Se agregaron 365 días a DJ Sol.").waitFor();
  const afterExtension = Date.parse((await community.findProfile(sol)).subscription_expires_at);
  assert.equal(Math.round((afterExtension - before) / 86400000), 365);

  const ownerRow = panel.locator("article.protected-owner");
  assert.equal(await ownerRow.getByRole("button").count(), 0);
  assert.match(await ownerRow.textContent(), /Cuenta creadora/);
});

test("a hidden folder leaves the browser but stays searchable; removal is reported only once verified", async () => {
  const folder = panel.locator("article.admin-folder", { hasText: "Merengue 2024" });
  await folder.getByText("DJ Carla · 3 archivos · visible en Browser Files").waitFor({ timeout: 10000 });
  await folder.getByRole("button", { name: "Ocultar en Browser" }).click();
  await message("“Merengue 2024” está oculta en Browser Files, pero sus archivos siguen apareciendo en Search.").waitFor();
  await folder.getByText(/oculta en Browser Files/).waitFor();
  const roots = await community.rpc("get_shared_folder_roots_page", { target_user: carla.id }, sol.session.access_token);
  assert.equal(roots.length, 0, "the hidden folder leaves the shared-folder browser");
  assert.equal(await searchAs(sol, "Tañón"), 1, "its files stay in search");
  await shoot(panel, "admin");

  await folder.getByRole("button", { name: "Remover carpeta" }).click();
  await answerDialog(panel, { question: "¿Remover “Merengue 2024” de la colección de DJ Carla? Los archivos dejarán de publicarse." });
  await message("Carpeta eliminada y verificada. 3 archivos, 0 ofertas y 0 transferencias relacionadas fueron retirados.").waitFor({ timeout: 10000 });
  assert.equal(await folder.count(), 0);
  assert.equal(await searchAs(sol, "Tañón"), 0, "a removed folder's files leave search");
});

test("a group is deleted with its members and messages", async () => {
  const group = await community.rpc("create_chat_group", { group_name: "Sala de prueba", group_visibility: "public" }, sol.session.access_token);
  await community.api("/rest/v1/messages", { method: "POST", token: sol.session.access_token, body: { group_id: group, sender_id: sol.id, body: "hola" } });
  const row = panel.locator("article.admin-group", { hasText: "Sala de prueba" });
  await row.getByText(/Público · creado por DJ Sol · \d+ miembros · \d+ mensajes/).waitFor({ timeout: 10000 });
  await row.getByRole("button", { name: "Eliminar grupo" }).click();
  await answerDialog(panel, { question: "¿Eliminar permanentemente el grupo “Sala de prueba”? Se eliminarán sus miembros y mensajes." });
  await panel.locator(".admin-message").getByText(/^Grupo eliminado\. \d+ miembros y 1 mensajes fueron retirados\.$/).waitFor();
  await row.waitFor({ state: "detached" });
});

test("a catalogue refresh ordered from the panel is completed by the member's program", async () => {
  await panel.getByRole("button", { name: /DJ Sol Actualizar sin borrar catálogo/ }).click();
  await answerDialog(panel, { question: "¿Solicitar una actualización incremental para DJ Sol? El catálogo existente se conservará." });
  await message("Actualización incremental enviada a 1 DJ(s). No se borrará ni reconstruirá el catálogo existente.").waitFor();
  const ordered = Date.now();
  const request = panel.getByRole("list", { name: "Órdenes de actualización" }).locator("li", { hasText: "DJ Sol" });
  await within("DJ Sol's program completed the refresh", request.getByText("0 cambios publicados"), ordered, 30000);
  assert.equal(await request.locator(".refresh-dot.completed").count(), 1);
});

test("a suspended member's shell gives way to 'Acceso no disponible' at its next account load", async () => {
  await memberRow("DJ Sol").getByRole("button", { name: "Suspender" }).click();
  await message("Cuenta actualizada.").waitFor();
  await memberRow("DJ Sol").getByText(/suspended/).waitFor({ timeout: 5000 });
  await sol.page.reload();
  await sol.page.getByRole("heading", { name: "Acceso no disponible" }).waitFor({ timeout: 20000 });
});

test("an admin who is not the owner gets no owner actions, and the cloud refuses them", async () => {
  const page = await community.open(adri, { viewport: wide });
  await enterShell(page, adri);
  await openTab(page, "Admin");
  await page.getByText("Administra usuarios, roles y comunidad.").waitFor();
  const nuevoRow = page.locator("article.admin-member").filter({ has: page.getByText("DJ Nuevo", { exact: true }) });
  await nuevoRow.getByRole("button", { name: "Suspender" }).waitFor({ timeout: 10000 });
  for (const owners of ["+30 días", "+1 año", "Permanente"]) assert.equal(await nuevoRow.getByRole("button", { name: owners }).count(), 0);
  assert.equal(await page.getByLabel("Duración para nuevas autorizaciones (días)").count(), 0);
  const own = page.locator("article.admin-member").filter({ has: page.getByText("DJ Adri", { exact: true }) });
  assert.equal(await own.getByRole("button").count(), 0, "nothing on the admin's own row");
  await assert.rejects(
    community.rpc("set_member_subscription", { target_user: sol.id, additional_days: 30, permanent: false }, adri.session.access_token),
    /Solo el administrador protegido/,
  );
});

test("every administrative action is in the activity list with its actor", async () => {
  const activity = panel.getByRole("list", { name: "Actividad" });
  for (const summary of [
    /Autorizó a DJ Nuevo por 60 días/,
    /Cambió el rol de DJ Sol de dj a moderator · Modera la cabina/,
    /Ocultó la carpeta «Merengue 2024» de DJ Carla/,
    /Removió la carpeta «Merengue 2024» de DJ Carla \(3 archivos\)/,
    /Eliminó el grupo «Sala de prueba»/,
    /Solicitó actualización incremental a DJ Sol/,
    /Estado suspended asignado a DJ Sol/,
  ]) {
    const entry = activity.locator("article", { hasText: summary });
    await entry.waitFor({ timeout: 5000 });
    assert.match(await entry.textContent(), /Dueña\s*owner/);
  }
  await shoot(panel, "admin-activity");
});
