import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { fakeCloud } from "../testing/fakes";
import { SignIn } from "./SignIn";

afterEach(cleanup);

async function fill(password: string, mode?: "Crear cuenta" | "Olvidé mi contraseña") {
  const user = userEvent.setup();
  render(<SignIn />);
  if (mode) await user.click(screen.getByRole("button", { name: mode }));
  await user.type(screen.getByLabelText("Correo"), "dj@example.test");
  const field = screen.queryByLabelText("Contraseña");
  if (field && password) await user.type(field, password);
  return user;
}

describe("sign-in screen", () => {
  it.each([
    ["Entrar", undefined, "1234567", true],
    ["Entrar", undefined, "12345678", false],
    ["Entrar", undefined, "123456789012", false],
    ["Entrar", undefined, "1234567890123", true],
    ["Crear cuenta y entrar", "Crear cuenta" as const, "1234567", true],
    ["Crear cuenta y entrar", "Crear cuenta" as const, "1234567890123", true],
    ["Crear cuenta y entrar", "Crear cuenta" as const, "abcdefgh", false],
    ["Enviar enlace", "Olvidé mi contraseña" as const, "", false], // the password is not asked for
  ])("%s (reached by %s) with password %s: disabled %s", async (button, mode, password, disabled) => {
    fakeCloud();
    await fill(password, mode);
    expect((screen.getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("shows each mode's title, fields and links, and keeps the fields when switching", async () => {
    fakeCloud();
    const user = await fill("secreto12");
    expect(screen.getByRole("heading", { name: "Entrar a DJ Tarsels" })).toBeTruthy();
    expect(screen.queryByLabelText("Nombre de DJ")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Crear cuenta" }));
    expect(screen.getByRole("heading", { name: "Crear cuenta" })).toBeTruthy();
    expect(screen.getByLabelText("Nombre de DJ")).toBeTruthy();
    expect(screen.getByPlaceholderText("Instagram, Mixcloud, sitio profesional…")).toBeTruthy();
    expect(screen.getByLabelText(/Enlace profesional/)).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Crear cuenta y entrar", "Olvidé mi contraseña", "Volver",
    ]);
    await user.click(screen.getByRole("button", { name: "Olvidé mi contraseña" }));
    expect(screen.getByRole("heading", { name: "Recuperar acceso" })).toBeTruthy();
    expect(screen.queryByLabelText("Contraseña")).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Enviar enlace", "Crear cuenta", "Volver"]);
    await user.click(screen.getByRole("button", { name: "Volver" }));
    expect((screen.getByLabelText("Correo") as HTMLInputElement).value).toBe("dj@example.test");
    expect((screen.getByLabelText("Contraseña") as HTMLInputElement).value).toBe("secreto12");
  });

  it("words a refused sign-in with the first row of the table", async () => {
    const cloud = fakeCloud(undefined, {
      signInWithPassword: async () => ({ data: { session: null }, error: { message: "Invalid login credentials" } }),
    });
    const user = await fill("secreto12");
    await user.click(screen.getByRole("button", { name: "Entrar" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Crear cuenta”.",
    );
    expect(cloud.auth.signInWithPassword).toHaveBeenCalledWith({ email: "dj@example.test", password: "secreto12" });
    expect((screen.getByRole("button", { name: "Entrar" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("refuses a DJ name shorter than 2 characters without calling the service", async () => {
    const cloud = fakeCloud();
    const user = await fill("secreto12", "Crear cuenta");
    await user.type(screen.getByLabelText("Nombre de DJ"), " A ");
    await user.click(screen.getByRole("button", { name: "Crear cuenta y entrar" }));
    expect((await screen.findByRole("status")).textContent).toBe("Escribe tu nombre de DJ.");
    expect(cloud.auth.signUp).not.toHaveBeenCalled();
  });

  it("registers with trimmed metadata and signs in when the reply has no session", async () => {
    const cloud = fakeCloud(undefined, {
      signInWithPassword: async () => ({ data: { session: {} }, error: null }),
    });
    const user = await fill("secreto12", "Crear cuenta");
    await user.type(screen.getByLabelText("Nombre de DJ"), "  DJ Luna ");
    await user.type(screen.getByLabelText(/Enlace profesional/), " https://mixcloud.com/luna ");
    await user.click(screen.getByRole("button", { name: "Crear cuenta y entrar" }));
    expect((await screen.findByRole("status")).textContent).toBe("Cuenta creada. Entrando a DJ Tarsels…");
    expect(cloud.auth.signUp).toHaveBeenCalledWith({
      email: "dj@example.test",
      password: "secreto12",
      options: { data: { artist_name: "DJ Luna", professional_link: "https://mixcloud.com/luna" } },
    });
    expect(cloud.auth.signInWithPassword).toHaveBeenCalledTimes(1);
  });

  it("says the account exists when the immediate sign-in after sign-up fails", async () => {
    fakeCloud(undefined, {
      signInWithPassword: async () => ({ data: { session: null }, error: { message: "Email not confirmed" } }),
    });
    const user = await fill("secreto12", "Crear cuenta");
    await user.type(screen.getByLabelText("Nombre de DJ"), "DJ Sol");
    await user.click(screen.getByRole("button", { name: "Crear cuenta y entrar" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "La cuenta fue creada, pero el acceso inmediato todavía no está habilitado en el servidor.",
    );
  });

  it("sends the recovery mail and confirms it", async () => {
    const cloud = fakeCloud();
    const user = await fill("", "Olvidé mi contraseña");
    await user.click(screen.getByRole("button", { name: "Enviar enlace" }));
    expect((await screen.findByRole("status")).textContent).toBe("Se enviaron instrucciones de recuperación a tu correo.");
    expect(cloud.auth.resetPasswordForEmail).toHaveBeenCalledWith("dj@example.test");
  });

  it("reads Conectando… and stays disabled while busy", async () => {
    let finish!: () => void;
    fakeCloud(undefined, {
      signInWithPassword: () => new Promise((resolve) => (finish = () => resolve({ data: { session: null }, error: null }))),
    });
    const user = await fill("secreto12");
    await user.click(screen.getByRole("button", { name: "Entrar" }));
    const busy = screen.getByRole("button", { name: "Conectando…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    finish();
    expect(await screen.findByRole("button", { name: "Entrar" })).toBeTruthy();
  });
});
