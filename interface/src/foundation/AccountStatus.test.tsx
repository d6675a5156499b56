import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { fakeCloud } from "../testing/fakes";
import { AccountStatus, accountStatusText } from "./AccountStatus";
import { passesEntryRule, type Profile } from "./profile";

afterEach(cleanup);

const past = "2020-01-01T00:00:00Z";
const future = "2999-01-01T00:00:00Z";
const profile = (status: string, subscription_expires_at: string | null): Profile => ({
  id: "u1", status, role: "dj", subscription_expires_at, artist_name: "DJ Luna", email: "luna@example.test", photo_url: null,
});

describe("account status", () => {
  it.each([
    ["no profile row", null, "Preparando tu cuenta", "DJ Tarsels está terminando de crear tu perfil. Entrarás automáticamente en unos segundos."],
    ["pending", profile("pending", null), "Preparando tu cuenta", null],
    ["pending with a past expiry", profile("pending", past), "Preparando tu cuenta", null],
    ["suspended with a past expiry", profile("suspended", past), "Suscripción vencida", "El administrador protegido debe renovar tu periodo de acceso."],
    ["active with a past expiry", profile("active", past), "Suscripción vencida", null],
    ["suspended with a future expiry", profile("suspended", future), "Acceso no disponible", "Estado actual: suspended."],
    ["active with no period", profile("active", null), "Acceso no disponible", "Estado actual: active."],
  ])("%s", (_why, row, title, text) => {
    const shown = accountStatusText(row);
    expect(shown.title).toBe(title);
    if (text) expect(shown.text).toBe(text);
  });

  it.each([
    [profile("active", future), true],
    [profile("active", past), false],
    [profile("active", null), false],
    [profile("pending", future), false],
    [null, false],
  ])("entry rule %#", (row, admitted) => expect(passesEntryRule(row)).toBe(admitted));

  it("tells a new sign-up that an administrator must approve them, and only them", () => {
    render(<AccountStatus profile={profile("pending", null)} />);
    expect(screen.getByText(/un administrador debe aprobar tu solicitud/)).toBeTruthy();
    cleanup();
    render(<AccountStatus profile={profile("suspended", future)} />);
    expect(screen.queryByText(/un administrador debe aprobar tu solicitud/)).toBeNull();
  });

  it("signs out from the card", async () => {
    const cloud = fakeCloud();
    render(<AccountStatus profile={profile("suspended", future)} />);
    expect(screen.getByRole("heading", { name: "Acceso no disponible" })).toBeTruthy();
    await userEvent.setup().click(screen.getByRole("button", { name: "Cerrar sesión" }));
    expect(cloud.auth.signOut).toHaveBeenCalled();
  });
});
