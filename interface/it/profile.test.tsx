// The profile screen against a real cloud and a real core: saving, the photo, start at login
// and folder authorisation through the page's own chooser.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { invoke } from "../src/foundation/bridge";
import { useCloudClient } from "../src/foundation/cloud";
import type { Profile } from "../src/foundation/profile";
import { ProfileScreen } from "../src/profile/ProfileScreen";
import { cloudAndCore, makeFiles, member, type Cloud, type Core, type Member } from "./bench";

const programs = cloudAndCore();
let cloud: Cloud;
let core: Core;
let m: Member;
beforeAll(async () => {
  ({ cloud, core } = programs);
  m = await member(cloud, "perfil");
  useCloudClient(m.client, { supabaseUrl: cloud.url, publishableKey: cloud.key });
});
afterEach(() => {
  cleanup();
  // The page's own dialogs live outside the rendered tree.
  for (const dialog of document.querySelectorAll(".shell-dialog-backdrop")) dialog.remove();
});
afterAll(() => useCloudClient(null));

async function profileRow(): Promise<Profile> {
  // The member's own row, private columns included.
  const { data, error } = await m.client.rpc("get_my_profile");
  if (error) throw error;
  return (Array.isArray(data) ? data[0] : data) as Profile;
}

// The page's chooser: types the path and accepts.
async function choose(user: ReturnType<typeof userEvent.setup>, label: string, path: string) {
  const dialog = await screen.findByRole("dialog");
  await user.type(within(dialog).getByLabelText(label), path);
  await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
}

describe("profile screen", () => {
  it("shows the core's background status, saves edited fields only, and turns start at login on and off", async () => {
    const user = userEvent.setup();
    const onSaved = vi.fn();
    render(<ProfileScreen profile={await profileRow()} onSaved={onSaved} />);
    expect(screen.getByRole("heading", { name: "Profile" })).toBeTruthy();
    expect(screen.getByText(/^Suscripción: hasta /)).toBeTruthy();
    // No presence configured in this core: not connected, and the switch on.
    expect(await screen.findByRole("heading", { name: "● Reconectando…" })).toBeTruthy();
    const toggle = screen.getByRole("switch", { name: "Iniciar con mi computadora" }) as HTMLInputElement;
    const reported = await invoke<{ autostartEnabled: boolean }>("get_background_service_status");
    await waitFor(() => expect(toggle.checked).toBe(reported.autostartEnabled));
    expect(screen.getByText("Todavía no has autorizado una carpeta.")).toBeTruthy();

    await user.type(screen.getByLabelText("Ciudad"), "Santo Domingo");
    await user.click(screen.getByRole("button", { name: "Guardar perfil" }));
    expect(await screen.findByText("Perfil actualizado.")).toBeTruthy();
    expect(onSaved).toHaveBeenCalledOnce();
    expect(cloud.psql(`select concat_ws('|', city, coalesce(bio, 'null')) from public.profiles where id = '${m.id}'`)).toBe("Santo Domingo|null");

    const entry = join(core.home, ".config/autostart/com.djtarsel.desktop.desktop");
    for (const next of [!toggle.checked, toggle.checked]) {
      await user.click(toggle);
      const text = next ? "DJ Tarsels iniciará con tu computadora, minimizado y conectado." : "Inicio automático desactivado.";
      await waitFor(() => expect(screen.getByRole("status").textContent).toBe(text));
      expect(toggle.checked).toBe(next);
      expect(existsSync(entry)).toBe(next);
    }
  });

  it("uploads a new photo to the member's bucket folder and keeps it once saved", async () => {
    const user = userEvent.setup();
    const photo = join(core.home, "Retrato.PNG");
    const made = spawnSync("convert", ["-size", "40x40", "xc:#c93691", `png:${photo}`]);
    expect(made.status).toBe(0);
    render(<ProfileScreen profile={await profileRow()} onSaved={() => undefined} />);
    await user.click(screen.getByRole("button", { name: "Cambiar foto" }));
    await choose(user, "Ruta del archivo", photo);
    const img = await screen.findByRole("img");
    expect(img.getAttribute("src")).toMatch(new RegExp(`/storage/v1/object/sign/profile-photos/${m.id}/profile-\\d+\\.png\\?token=`));
    const stored = await fetch(img.getAttribute("src")!);
    expect(stored.headers.get("content-type")).toBe("image/png");
    expect(cloud.psql(`select coalesce(photo_url, 'none') from public.profiles where id = '${m.id}'`)).toBe("none");
    await user.click(screen.getByRole("button", { name: "Guardar perfil" }));
    await screen.findByText("Perfil actualizado.");
    expect(cloud.psql(`select photo_url from public.profiles where id = '${m.id}'`)).toBe(img.getAttribute("src"));
  });

  it("refuses a folder of 1000 media files and authorises one of 1001", async () => {
    const user = userEvent.setup();
    const root = join(core.home, "Mil y una");
    makeFiles(root, 1000, (i) => `${i}.mp3`);
    const syncNow = vi.fn();
    window.addEventListener("djt-library-sync-now", syncNow);
    render(<ProfileScreen profile={await profileRow()} onSaved={() => undefined} />);

    await user.click(screen.getByRole("button", { name: "＋ Autorizar carpeta" }));
    await choose(user, "Ruta de la carpeta", root);
    expect(
      await screen.findByText("La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: 1000."),
    ).toBeTruthy();

    writeFileSync(join(root, "otra.flac"), "x");
    await user.click(screen.getByRole("button", { name: "＋ Autorizar carpeta" }));
    await choose(user, "Ruta de la carpeta", root);
    const question = await screen.findByRole("dialog");
    expect(within(question).getByText(/^Confirmo que esta carpeta contiene versiones propias/)).toBeTruthy();
    await user.click(within(question).getByRole("button", { name: "Aceptar" }));
    expect(await screen.findByText("Carpeta autorizada. La sincronización automática comenzó.")).toBeTruthy();
    expect(screen.getByText("Mil y una")).toBeTruthy();
    await waitFor(() => expect(syncNow).toHaveBeenCalledOnce());
    window.removeEventListener("djt-library-sync-now", syncNow);
    expect(JSON.parse(localStorage.getItem(`djt-library-sync-progress:${m.id}`)!)).toMatchObject({ active: true, percent: 0, phase: "syncing" });
  });
});
