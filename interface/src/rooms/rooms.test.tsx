import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Profile } from "../foundation/profile";
import { fakeCloud } from "../testing/fakes";
import { withLayout } from "../testing/layout";
import { canCreatePrivateGroup, canManageGroup } from "./chat";
import { MessagesScreen } from "./MessagesScreen";
import { RoomsScreen } from "./RoomsScreen";

afterEach(cleanup);

const person = (id: string, artist_name: string, role = "dj"): Profile => ({
  id, artist_name, role, status: "active", email: `${id}@example.test`, photo_url: null,
  subscription_expires_at: "2099-01-01T00:00:00Z",
});
const me = person("me", "DJ Yo");
const ana = person("ana", "DJ Ana");
const beto = person("beto", "DJ Beto");

type Answer = { data: unknown; error: unknown };
const ok = (data: unknown): Answer => ({ data, error: null });

describe("rights table", () => {
  it.each([
    ["dj", false], ["moderator", true], ["admin", true], ["owner", true], [null, false],
  ])("a %s may create a private group: %s", (role, allowed) => expect(canCreatePrivateGroup(role)).toBe(allowed));

  it.each([
    ["dj", "owner", true, "the group's owner"],
    ["dj", "moderator", true, "a group moderator"],
    ["moderator", "member", false, "a community moderator who is a plain member"],
    ["admin", "member", true, "a community admin"],
    ["owner", null, true, "the community owner outside the group"],
    ["dj", "member", false, "a plain member"],
  ])("profile %s with group role %s vetoes and adds: %s (%s)", (profileRole, groupRole, allowed, _who) =>
    expect(canManageGroup(profileRole, groupRole)).toBe(allowed));
});

const sala = { id: "g1", name: "Sala", description: null, visibility: "public", archived_at: null, created_at: "2026-12-01T00:00:00Z" };
const privada = { ...sala, id: "g2", name: "Privada", visibility: "private" };
const msg = (id: string, sender: Profile, body: string) => ({
  id, group_id: "g1", sender_id: sender.id, body, created_at: "2026-12-01T10:00:00Z", removed_at: null, profiles: sender,
});
const member = (p: Profile, member_role = "member", group_id = "g1") => ({ group_id, user_id: p.id, member_role, removed_at: null, profiles: p });

function rooms(answers: Record<string, (calls: unknown[][]) => Answer>, profile = me) {
  const cloud = fakeCloud((table, calls) => answers[table]?.(calls) ?? ok(null));
  const onSearchMention = vi.fn();
  render(<RoomsScreen profile={profile} profiles={[me, ana, beto]} onSearchMention={onSearchMention} />);
  return { ...cloud, onSearchMention };
}

describe("rooms", () => {
  it("a dj sees only the public choice, and a one-character name creates nothing", async () => {
    const { calls } = rooms({ groups: () => ok([]) });
    await screen.findByText("No perteneces a ningún grupo");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Público · todos los DJs"]);
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Nombre del nuevo grupo"), "  x ");
    await user.click(screen.getByRole("button", { name: "Crear grupo" }));
    expect(calls.some((c) => c[0] === "rpc:create_chat_group")).toBe(false);
  });

  it("a moderator creates a private group with its trimmed name and sees the service's refusal unchanged", async () => {
    const { calls } = rooms({ groups: () => ok([]), "rpc:create_chat_group": () => ({ data: null, error: { message: "Ya existe." } }) }, { ...me, role: "moderator" });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Nombre del nuevo grupo"), "  Cabina  ");
    await user.selectOptions(screen.getByLabelText("Visibilidad del grupo"), "private");
    await user.click(screen.getByRole("button", { name: "Crear grupo" }));
    expect(await screen.findByText("Ya existe.")).toBeTruthy();
    expect(calls.find((c) => c[0] === "rpc:create_chat_group")![2]).toEqual({ group_name: "Cabina", group_visibility: "private" });
  });

  it("a sent message shows at once; a refused insert removes it and puts the text back", async () => {
    let release!: (a: Answer) => void;
    rooms({
      groups: () => ok([sala]),
      group_members: () => ok([member(me), member(ana)]),
      messages: (calls) =>
        calls.some((c) => c[0] === "insert") ? (new Promise<Answer>((r) => (release = r)) as unknown as Answer) : ok([msg("m1", ana, "hola")]),
    });
    await screen.findByText("hola");
    const user = userEvent.setup();
    const input = screen.getByPlaceholderText("Mensaje al grupo…");
    await user.type(input, "  nuevo tema {enter}");
    expect(screen.getByText("nuevo tema")).toBeTruthy();
    expect((input as HTMLInputElement).value).toBe("");
    await act(async () => release({ data: null, error: { message: "No perteneces a este grupo." } }));
    expect(await screen.findByText("No perteneces a este grupo.")).toBeTruthy();
    expect(screen.queryByText("nuevo tema")).toBeNull();
    expect((input as HTMLInputElement).value).toBe("nuevo tema");
  });

  it("a send refused after the member moved to another room leaves that room's composer alone", async () => {
    let release!: (a: Answer) => void;
    rooms({
      groups: () => ok([sala, { ...privada, visibility: "public" }]),
      group_members: () => ok([member(me), member(ana)]),
      messages: (calls) =>
        calls.some((c) => c[0] === "insert") ? (new Promise<Answer>((r) => (release = r)) as unknown as Answer) : ok([]),
    });
    const user = userEvent.setup();
    const input = await screen.findByPlaceholderText("Mensaje al grupo…");
    await user.type(input, "para Sala{enter}");
    await user.click(screen.getByRole("button", { name: /Privada/ }));
    await act(async () => release({ data: null, error: { message: "No perteneces a este grupo." } }));
    expect((screen.getByPlaceholderText("Mensaje al grupo…") as HTMLInputElement).value).toBe("");
    expect(screen.queryByText("No perteneces a este grupo.")).toBeNull();
  });

  it("reads the newest page of a long history, newest last, and older pages only when asked", async () => {
    const page = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => ({ ...msg(`m${from - i}`, ana, `mensaje ${from - i}`), created_at: new Date(Date.UTC(2026, 0, 1, 0, from - i)).toISOString() }));
    const restore = withLayout();
    try {
      const { calls } = rooms({
        groups: () => ok([sala]),
        group_members: () => ok([member(me), member(ana)]),
        messages: (chain) => (chain.some((c) => c[0] === "lt") ? ok(page(100, 3)) : ok(page(200, 100))),
      });
      // The feed opens at its end: the newest message.
      await screen.findByText("mensaje 200");
      const read = calls.filter((c) => c[0] === "messages");
      expect(read).toContainEqual(["messages", "order", "created_at", { ascending: false }]);
      expect(read).toContainEqual(["messages", "limit", 100]);
      await userEvent.click(screen.getByRole("button", { name: "Ver mensajes anteriores" }));
      await waitFor(() => expect(screen.queryByRole("button", { name: /mensajes anteriores/ })).toBeNull());
      expect(calls).toContainEqual(["messages", "lt", "created_at", page(101, 1)[0].created_at]);
    } finally {
      restore();
    }
  });

  it("a group moderator vetoes with a reason; a community moderator who is a plain member cannot", async () => {
    const answers = {
      groups: () => ok([sala]),
      group_members: () => ok([member(me, "moderator"), member(ana)]),
      messages: () => ok([msg("m1", ana, "spam")]),
      "rpc:moderate_message": () => ok(null),
    };
    const { calls, onSearchMention } = rooms(answers);
    const user = userEvent.setup();
    await user.dblClick(await screen.findByText("spam"));
    expect(onSearchMention).toHaveBeenCalledWith("spam");
    await user.click(screen.getByRole("button", { name: "⊘ Vetar mensaje" }));
    await user.type(screen.getByLabelText("Motivo obligatorio para retirar este mensaje:"), "  publicidad ");
    await user.click(screen.getByRole("button", { name: "Aceptar" }));
    await waitFor(() =>
      expect(calls.find((c) => c[0] === "rpc:moderate_message")?.[2]).toEqual({ target_message: "m1", reason: "publicidad" }),
    );
    cleanup();

    rooms({ ...answers, group_members: () => ok([member(me, "member"), member(ana)]) }, { ...me, role: "moderator" });
    await screen.findByText("spam");
    expect(screen.queryByRole("button", { name: "⊘ Vetar mensaje" })).toBeNull();
  });

  it("a private group's manager adds a DJ who has no row (upsert as member); others read the notice instead", async () => {
    const { calls } = rooms({
      groups: () => ok([privada]),
      group_members: () => ok([member(me, "owner", "g2")]),
      messages: () => ok([]),
    });
    expect(await screen.findByText(/Solo tú estás en esta sala/)).toBeTruthy();
    const chooser = await screen.findByLabelText("Agregar DJ al grupo privado");
    expect(within(chooser).getAllByRole("option").map((o) => o.textContent)).toEqual(["Seleccionar DJ…", "DJ Ana", "DJ Beto"]);
    await userEvent.setup().selectOptions(chooser, "beto");
    await waitFor(() => expect(calls.some((c) => c[0] === "group_members" && c[1] === "upsert")).toBe(true));
    expect(calls.find((c) => c[0] === "group_members" && c[1] === "upsert")!.slice(2)).toEqual([
      { group_id: "g2", user_id: "beto", member_role: "member", removed_at: null },
      { onConflict: "group_id,user_id" },
    ]);
  });
});

describe("messages", () => {
  it("with only the member in the directory: the no-contact notice and an empty chat", async () => {
    fakeCloud();
    render(<MessagesScreen profile={me} profiles={[me]} onSearchMention={() => undefined} />);
    expect(screen.getByText(/No hay otro DJ aprobado todavía/)).toBeTruthy();
    expect(screen.getByText("Sin mensajes todavía")).toBeTruthy();
    expect(screen.getByPlaceholderText("Mensaje privado a DJ…")).toBeTruthy();
  });

  it("a late reply for the previous contact is dropped: the chat shows the selected contact's messages only", async () => {
    const opened: Record<string, (a: Answer) => void> = {};
    const { notify } = fakeCloud((table, calls) => {
      if (table === "rpc:open_direct_conversation") {
        const target = (calls[0][1] as { target_user: string }).target_user;
        return new Promise<Answer>((r) => (opened[target] = r)) as unknown as Answer;
      }
      if (table === "direct_messages") {
        const id = calls.find((c) => c[0] === "eq")![2];
        return ok([{ id: `${id}-1`, conversation_id: id, sender_id: id === "c-ana" ? "ana" : "beto", body: `hola de ${id}`, created_at: "2026-12-01T10:00:00Z", read_at: null, removed_at: null }]);
      }
      return ok(null);
    });
    render(<MessagesScreen profile={me} profiles={[me, ana, beto]} onSearchMention={() => undefined} />);
    await waitFor(() => expect(opened.ana).toBeTruthy());
    await userEvent.setup().click(screen.getByRole("button", { name: /DJ Beto/ }));
    await waitFor(() => expect(opened.beto).toBeTruthy());
    await act(async () => opened.beto(ok("c-beto")));
    expect(await screen.findByText("hola de c-beto")).toBeTruthy();
    await act(async () => opened.ana(ok("c-ana")));
    notify("direct-c-ana");
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.queryByText("hola de c-ana")).toBeNull();
    expect(screen.getByText("hola de c-beto")).toBeTruthy();
    expect(screen.getByPlaceholderText("Mensaje privado a DJ Beto…")).toBeTruthy();
  });
});
