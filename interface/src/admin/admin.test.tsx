import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Profile } from "../foundation/profile";
import { fakeCloud } from "../testing/fakes";
import { accessPeriodText } from "./adminRules";
import { AdminScreen } from "./AdminScreen";

afterEach(cleanup);

const viewer = (role: string): Profile => ({
  id: "viewer", artist_name: "Vera", role, status: "active", email: "vera@example.test", photo_url: null,
  subscription_expires_at: "2099-12-31T23:59:59Z",
});
const row = (id: string, artist_name: string, role: string, status = "active", subscription_expires_at: string | null = "2027-03-01T12:00:00Z") => ({
  id, artist_name, role, status, email: `${id}@example.test`, photo_url: null, subscription_expires_at, professional_link: null,
});
const members = [
  row("owner", "Dueña", "owner", "active", "2099-12-31T23:59:59Z"),
  row("viewer", "Vera", "admin"),
  row("nuevo", "DJ Nuevo", "dj", "pending", null),
  row("mod", "DJ Mod", "moderator"),
];
const folders = [
  { folder_id: "f1", folder_name: "Salsa vieja", artist_name: "DJ Mod", file_count: 12, browser_visible: true, enabled: true },
  { folder_id: "f2", folder_name: "Apagada", artist_name: "DJ Mod", file_count: 3, browser_visible: true, enabled: false },
];

type Answer = { data: unknown; error: unknown };
function panel(role: string, overrides: Record<string, (args: unknown) => Answer> = {}) {
  const lists: Record<string, unknown> = {
    "rpc:admin_list_profiles": members,
    "rpc:admin_list_music_folders": folders,
    "rpc:admin_list_chat_groups": [],
    "rpc:admin_list_activity": [],
    "rpc:admin_list_catalog_refresh_requests": [],
  };
  const cloud = fakeCloud((name, calls) => {
    const args = calls.find((c) => c[0] === "args")?.[1];
    if (overrides[name]) return overrides[name](args);
    return { data: name in lists ? lists[name] : null, error: null };
  });
  render(<AdminScreen profile={viewer(role)} />);
  return cloud;
}

// The member's row in the members list (the name also labels a refresh button).
const memberRow = (name: string) =>
  waitFor(() => {
    const found = Array.from(document.querySelectorAll<HTMLElement>("article.admin-member")).find(
      (a) => a.querySelector("strong")?.firstChild?.textContent === name,
    );
    if (!found) throw new Error(`no row for ${name}`);
    return found;
  });
const rpcCalls = (calls: unknown[][], name: string) => calls.filter((c) => c[0] === `rpc:${name}`);
const answerDialog = async (button: "Aceptar" | "Cancelar") => {
  const dialog = await screen.findByRole("dialog");
  await userEvent.setup().click(within(dialog).getByRole("button", { name: button }));
};

describe("access period text", () => {
  it.each([
    [null, "Sin suscripción"],
    ["2099-06-01T00:00:00Z", "Permanente"],
    ["2150-01-01T00:00:00Z", "Permanente"],
    ["2027-03-01T12:00:00Z", "Hasta 01/03/2027"],
  ])("%s reads %s", (expires, text) => expect(accessPeriodText(expires)).toBe(text));
});

describe("administration panel", () => {
  it("an admin approves with 30 days whatever happens, and gets no period or folder buttons", async () => {
    const { calls } = panel("admin");
    const nuevo = await memberRow("DJ Nuevo");
    expect(within(nuevo).queryByRole("button", { name: "+30 días" })).toBeNull();
    expect(screen.queryByLabelText("Duración para nuevas autorizaciones (días)")).toBeNull();
    expect(screen.getByText("Solo admin protegido")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Remover carpeta" })).toBeNull();

    await userEvent.setup().click(within(nuevo).getByRole("button", { name: "Reactivar" }));
    expect(screen.getByText("1 solicitud pendiente de aprobación.")).toBeTruthy();
    expect(await screen.findByText("¿Autorizar el acceso de DJ Nuevo a DJ Tarsels?")).toBeTruthy();
    await answerDialog("Aceptar");
    expect(await screen.findByText("Acceso autorizado: DJ Nuevo ya puede entrar a DJ Tarsels.")).toBeTruthy();
    expect(rpcCalls(calls, "review_profile")[0][2]).toEqual({
      target_user: "nuevo", new_status: "active", new_role: "dj", subscription_days: 30,
      note: "Autorizado desde el panel de Admin por Vera",
    });
  });

  it("offers nothing on the owner's row or the viewer's own; the owner's row is protected", async () => {
    panel("owner");
    for (const name of ["Dueña"]) {
      const article = await memberRow(name);
      expect(article.className).toContain("protected-owner");
      expect(within(article).queryAllByRole("button")).toHaveLength(0);
      expect(within(article).getByText(/Cuenta creadora/)).toBeTruthy();
      expect(within(article).getByText(/Permanente/)).toBeTruthy();
    }
    cleanup();
    panel("admin");
    expect(within(await memberRow("Vera")).queryAllByRole("button")).toHaveLength(0);
    expect(within(await memberRow("DJ Mod")).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Hacer Admin", "Quitar Moderador", "Suspender",
    ]);
  });

  it("the owner approves with the chosen period and the buttons come in order", async () => {
    const { calls } = panel("owner");
    const nuevo = await memberRow("DJ Nuevo");
    expect(within(nuevo).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Reactivar", "Hacer Admin", "Hacer Moderador", "+30 días", "+1 año", "Permanente", "Suspender",
    ]);
    const user = userEvent.setup();
    const field = screen.getByLabelText("Duración para nuevas autorizaciones (días)");
    await user.clear(field);
    await user.type(field, "90");
    await user.click(within(nuevo).getByRole("button", { name: "Reactivar" }));
    await answerDialog("Aceptar");
    await screen.findByText("Acceso autorizado: DJ Nuevo ya puede entrar a DJ Tarsels.");
    expect((rpcCalls(calls, "review_profile")[0][2] as { subscription_days: number }).subscription_days).toBe(90);
    await user.click(within(nuevo).getByRole("button", { name: "Permanente" }));
    expect(await screen.findByText("DJ Nuevo quedó con suscripción permanente.")).toBeTruthy();
    expect(rpcCalls(calls, "set_member_subscription")[0][2]).toEqual({ target_user: "nuevo", additional_days: null, permanent: true });
  });

  it("a double click on a period button adds the period once", async () => {
    let release!: (a: Answer) => void;
    const { calls } = panel("owner", { "rpc:set_member_subscription": () => new Promise<Answer>((r) => (release = r)) as unknown as Answer });
    const nuevo = await memberRow("DJ Nuevo");
    await userEvent.setup().dblClick(within(nuevo).getByRole("button", { name: "+30 días" }));
    expect(rpcCalls(calls, "set_member_subscription")).toHaveLength(1);
    expect((within(nuevo).getByRole("button", { name: "+1 año" }) as HTMLButtonElement).disabled).toBe(true);
    release({ data: null, error: null });
    expect(await screen.findByText("Se agregaron 30 días a DJ Nuevo.")).toBeTruthy();
    expect((within(await memberRow("DJ Nuevo")).getByRole("button", { name: "+30 días" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("a cancelled reason prompt still changes the role, with the default reason", async () => {
    const { calls } = panel("admin");
    await userEvent.setup().click(within(await memberRow("DJ Mod")).getByRole("button", { name: "Hacer Admin" }));
    expect(await screen.findByText("¿Cambiar el rol de DJ Mod de Moderador a Admin?")).toBeTruthy();
    await answerDialog("Aceptar");
    expect(await screen.findByText("Motivo del cambio de rol (quedará en el registro):")).toBeTruthy();
    await answerDialog("Cancelar");
    expect(await screen.findByText("DJ Mod ahora tiene el rol Admin.")).toBeTruthy();
    expect(rpcCalls(calls, "admin_set_profile_role")[0][2]).toEqual({
      target_user: "mod", new_role: "admin", reason: "Cambio autorizado desde el panel de Admin",
    });
  });

  it("a removal the server reports while the folder is still listed is not called done; a disabled folder is not listed", async () => {
    const { calls } = panel("owner", { "rpc:admin_remove_music_folder": () => ({ data: { removed: true, deleted_tracks: 12 }, error: null }) });
    expect(await screen.findByText("1 activas")).toBeTruthy();
    expect(screen.queryByText("Apagada")).toBeNull();
    const folder = (await screen.findByText("Salsa vieja")).closest("article") as HTMLElement;
    await userEvent.setup().click(within(folder).getByRole("button", { name: "Remover carpeta" }));
    expect(await screen.findByText("¿Remover “Salsa vieja” de la colección de DJ Mod? Los archivos dejarán de publicarse.")).toBeTruthy();
    await answerDialog("Aceptar");
    expect(
      await screen.findByText("El servidor no confirmó la eliminación. La carpeta continúa registrada y no se ocultó el error."),
    ).toBeTruthy();
    expect(rpcCalls(calls, "admin_list_music_folders").length).toBeGreaterThanOrEqual(2);
  });

  it("a verified removal reports its counts, missing ones as 0", async () => {
    let removed = false;
    panel("owner", {
      "rpc:admin_remove_music_folder": () => ((removed = true), { data: { removed: true, deleted_tracks: 12, deleted_offers: 2 }, error: null }),
      "rpc:admin_list_music_folders": () => ({ data: removed ? [] : folders, error: null }),
    });
    const folder = (await screen.findByText("Salsa vieja")).closest("article") as HTMLElement;
    await userEvent.setup().click(within(folder).getByRole("button", { name: "Remover carpeta" }));
    await answerDialog("Aceptar");
    expect(
      await screen.findByText("Carpeta eliminada y verificada. 12 archivos, 2 ofertas y 0 transferencias relacionadas fueron retirados."),
    ).toBeTruthy();
    expect(screen.getByText("0 activas")).toBeTruthy();
  });

  it("a failing list shows its wording and empties; an audit insert reloads all five lists", async () => {
    let failing = true;
    const { calls, notify } = panel("owner", {
      "rpc:admin_list_chat_groups": () =>
        failing ? { data: null, error: { message: "Sin conexión con la nube." } } : { data: [], error: null },
    });
    expect(await screen.findByText("Sin conexión con la nube.")).toBeTruthy();
    expect(screen.getByText("0 grupos")).toBeTruthy();
    const before = calls.filter((c) => String(c[0]).startsWith("rpc:admin_list_")).length;
    failing = false;
    notify("admin-music-folders", "admin_audit_log");
    await waitFor(() => expect(calls.filter((c) => String(c[0]).startsWith("rpc:admin_list_")).length).toBe(before + 5));
  });

  it("a refresh order confirms, reports how many DJs it reached and reloads", async () => {
    const { calls } = panel("admin", { "rpc:admin_request_catalog_refresh": () => ({ data: 3, error: null }) });
    await memberRow("DJ Nuevo");
    await userEvent.setup().click(screen.getByRole("button", { name: "↻ Actualizar toda la red" }));
    expect(await screen.findByText("¿Solicitar una actualización incremental para todos los DJs? El catálogo existente se conservará.")).toBeTruthy();
    await answerDialog("Aceptar");
    expect(
      await screen.findByText("Actualización incremental enviada a 3 DJ(s). No se borrará ni reconstruirá el catálogo existente."),
    ).toBeTruthy();
    expect(rpcCalls(calls, "admin_request_catalog_refresh")[0][2]).toEqual({ target_user: null });
  });
});
