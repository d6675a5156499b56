// Two members talk in Chromium: a public room, a veto by the room's owner, a direct conversation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startCommunity } from "./community.mjs";
import { answerDialog, enterShell, openTab, shoot, within } from "./pages.mjs";

let community;
let ana;
let beto;
before(async () => {
  community = await startCommunity({ members: [{ name: "ana", artistName: "DJ Ana" }, { name: "beto", artistName: "DJ Beto" }] });
  [ana, beto] = community.members;
  for (const member of [ana, beto]) {
    await community.open(member);
    await enterShell(member.page, member);
  }
});
after(async () => {
  await community?.stop();
});

const feed = (page) => page.getByRole("list", { name: "Mensajes del grupo" });

test("a public room: each sees the other's message within 5 s, and a vetoed message leaves the other's feed", async () => {
  await openTab(ana.page, "Rooms");
  await ana.page.getByText("No perteneces a ningún grupo").waitFor({ timeout: 15000 });
  await ana.page.getByLabel("Nombre del nuevo grupo").fill("Cabina del viernes");
  await ana.page.getByRole("button", { name: "Crear grupo" }).click();
  await ana.page.getByRole("button", { name: /◎ Cabina del viernes/ }).waitFor({ timeout: 10000 });
  // The room may reach the list through its change notice before the creation's own answer
  // empties the field.
  const field = ana.page.getByLabel("Nombre del nuevo grupo");
  for (const until = Date.now() + 5000; (await field.inputValue()) !== "" && Date.now() < until; )
    await new Promise((r) => setTimeout(r, 100));
  assert.equal(await field.inputValue(), "");

  await openTab(beto.page, "Rooms");
  await beto.page.getByRole("button", { name: /◎ Cabina del viernes/ }).waitFor({ timeout: 15000 });
  // Public rooms hold every active member: the owner and both DJs.
  await beto.page.getByRole("list", { name: "Miembros" }).getByText("Dueña").waitFor({ timeout: 10000 });

  let sent = Date.now();
  await ana.page.getByLabel("Mensaje al grupo").fill("¿Listos para el set de merengue?");
  await ana.page.getByLabel("Mensaje al grupo").press("Enter");
  await within("Beto sees Ana's room message", feed(beto.page).getByText("¿Listos para el set de merengue?"), sent);

  sent = Date.now();
  await beto.page.getByLabel("Mensaje al grupo").fill("Listo, llevo la bachata");
  await beto.page.getByRole("button", { name: "Enviar" }).click();
  await within("Ana sees Beto's room message", feed(ana.page).getByText("Listo, llevo la bachata"), sent);
  // Beto is a plain member: no veto for him; Ana owns the room.
  assert.equal(await beto.page.getByRole("button", { name: "⊘ Vetar mensaje" }).count(), 0);
  await shoot(ana.page, "rooms");

  const message = feed(ana.page).locator("article", { hasText: "Listo, llevo la bachata" });
  await message.getByRole("button", { name: "⊘ Vetar mensaje" }).click();
  const vetoed = Date.now();
  await answerDialog(ana.page, { question: "Motivo obligatorio para retirar este mensaje:", text: "Prueba de moderación" });
  await feed(ana.page).getByText("Listo, llevo la bachata").waitFor({ state: "detached", timeout: 5000 });
  await feed(beto.page).getByText("Listo, llevo la bachata").waitFor({ state: "detached", timeout: 5000 });
  console.log(`# the vetoed message left Beto's feed after ${Date.now() - vetoed} ms`);
  assert.equal(await feed(beto.page).getByText("¿Listos para el set de merengue?").count(), 1);
});

test("a direct conversation: each sees the other's message within 5 s, and only in the right conversation", async () => {
  await openTab(ana.page, "Messages");
  await openTab(beto.page, "Messages");
  // Contacts come in directory order: the other DJ first, then the owner.
  await ana.page.getByRole("button", { name: /DJ Beto/, pressed: undefined }).waitFor();
  await ana.page.getByPlaceholder("Mensaje privado a DJ Beto…").waitFor({ timeout: 10000 });
  await beto.page.getByPlaceholder("Mensaje privado a DJ Ana…").waitFor({ timeout: 10000 });
  const direct = (page) => page.getByRole("list", { name: "Mensajes privados" });

  let sent = Date.now();
  await ana.page.getByLabel("Mensaje privado").fill("Te paso la lista en privado");
  await ana.page.getByLabel("Mensaje privado").press("Enter");
  await within("Beto sees Ana's direct message", direct(beto.page).getByText("Te paso la lista en privado"), sent);

  sent = Date.now();
  await beto.page.getByLabel("Mensaje privado").fill("Gracias, Ana");
  await beto.page.getByLabel("Mensaje privado").press("Enter");
  await within("Ana sees Beto's direct message", direct(ana.page).getByText("Gracias, Ana"), sent);
  await shoot(beto.page, "messages");

  // The conversation with the owner is another one: switching shows none of these messages.
  await ana.page.getByRole("navigation", { name: "Contactos" }).getByRole("button", { name: /Dueña/ }).click();
  await ana.page.getByText("Sin mensajes todavía").waitFor({ timeout: 10000 });
  assert.equal(await ana.page.getByText("Gracias, Ana").count(), 0);
});
