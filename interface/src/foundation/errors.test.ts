import { describe, expect, it } from "vitest";
import { toUserMessage } from "./errors";

const fallback = "No se pudo completar la operación. Inténtalo nuevamente.";

describe("toUserMessage", () => {
  it.each([
    ["login refused, any letter case", new Error("Invalid Login Credentials"),
      "El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Crear cuenta”."],
    ["sign-up failing in the database", { message: "Database error saving new user" },
      "No se pudo crear la solicitud. Inténtalo nuevamente."],
    ["address taken", { message: "User already registered" },
      "Ese correo ya tiene una cuenta. Vuelve e inicia sesión o usa “Olvidé mi contraseña”."],
    ["any mention of password", "Password should be at least 6 characters",
      "La contraseña debe tener entre 8 y 12 caracteres."],
    ["first match wins", "invalid login credentials (password)",
      "El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Crear cuenta”."],
    ["only error_description", { error_description: "Token has expired" }, "Token has expired"],
    ["only details", { details: "Row not found" }, "Row not found"],
    ["message before the others", { message: "primero", error_description: "segundo" }, "primero"],
    ["other text unchanged", "Cuenta no activa. Un administrador debe autorizar tu acceso.",
      "Cuenta no activa. Un administrador debe autorizar tu acceso."],
    ["empty message", new Error(""), fallback],
    ["blank text", "   ", fallback],
    ["object without text", { code: "42501" }, fallback],
    ["a number", 42, fallback],
    ["nothing", undefined, fallback],
  ])("%s", (_why, error, text) => expect(toUserMessage(error)).toBe(text));
});
