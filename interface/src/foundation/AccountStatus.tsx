// Shown to a signed-in member who may not enter yet; the root keeps checking meanwhile.
import { useState } from "react";
import { cloud } from "./cloud";
import type { Profile } from "./profile";

// A new sign-up learns that a person has to let them in, not only the program.
export const APPROVAL_HINT =
  "La comunidad es privada: un administrador debe aprobar tu solicitud. Puedes dejar esta ventana abierta; entrarás automáticamente en cuanto lo haga.";

export function accountStatusText(profile: Profile | null, now = Date.now()): { title: string; text: string; hint?: string } {
  if (!profile || profile.status === "pending") {
    return {
      title: "Preparando tu cuenta",
      text: "DJ Tarsels está terminando de crear tu perfil. Entrarás automáticamente en unos segundos.",
      hint: APPROVAL_HINT,
    };
  }
  const end = profile.subscription_expires_at ? Date.parse(profile.subscription_expires_at) : NaN;
  if (profile.subscription_expires_at && !(end > now)) {
    return { title: "Suscripción vencida", text: "El administrador protegido debe renovar tu periodo de acceso." };
  }
  return { title: "Acceso no disponible", text: `Estado actual: ${profile.status}.` };
}

export function AccountStatus({ profile }: { profile: Profile | null }) {
  const [leaving, setLeaving] = useState(false);
  const { title, text, hint } = accountStatusText(profile);
  return (
    <main className="account-status-screen">
      <section className="account-status-card panel">
        <span className="status-mark" aria-hidden="true">
          ⌛
        </span>
        <h1>{title}</h1>
        <p>{text}</p>
        {hint ? <p className="account-status-hint">{hint}</p> : null}
        <button
          type="button"
          className="secondary-button"
          disabled={leaving}
          onClick={() => {
            setLeaving(true);
            void cloud()
              .auth.signOut()
              .finally(() => setLeaving(false));
          }}
        >
          Cerrar sesión
        </button>
      </section>
    </main>
  );
}
