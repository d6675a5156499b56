// The one way a failure becomes the Spanish sentence a member sees.

const fallback = "No se pudo completar la operación. Inténtalo nuevamente.";

const wording: Array<[string, string]> = [
  [
    "invalid login credentials",
    "El correo o la contraseña no coinciden. Si todavía no creaste tu cuenta, pulsa “Crear cuenta”.",
  ],
  ["database error saving new user", "No se pudo crear la solicitud. Inténtalo nuevamente."],
  [
    "user already registered",
    "Ese correo ya tiene una cuenta. Vuelve e inicia sesión o usa “Olvidé mi contraseña”.",
  ],
  ["password", "La contraseña debe tener entre 8 y 12 caracteres."],
];

function errorText(error: unknown): unknown {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object") {
    const record = error as Record<string, unknown>;
    return record.message ?? record.error_description ?? record.details ?? error;
  }
  return error;
}

export function toUserMessage(error: unknown): string {
  const text = errorText(error);
  if (typeof text !== "string" || text.trim() === "") return fallback;
  const lower = text.toLowerCase();
  for (const [needle, sentence] of wording) if (lower.includes(needle)) return sentence;
  return text;
}
