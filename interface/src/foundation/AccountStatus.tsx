// Shown to a signed-in member who may not enter yet; the root keeps checking meanwhile.
import { useState } from "react";
import { cloud } from "./cloud";
import type { Profile } from "./profile";

export function accountStatusText(profile: Profile | null, now = Date.now()): { title: string; text: string } {
  if (!profile || profile.status === "pending") {
    return {
      title: "Preparando tu cuenta",
      text: "DJ Tarsels está terminando de crear tu perfil. Entrarás automáticamente en unos segundos.",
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
  const { title, text } = accountStatusText(profile);
  return (
    <main className="account-status-screen">
      <section className="account-status-card panel">
        <span className="status-mark" aria-hidden="true">
          ⌛
        </span>
        <h1>{title}</h1>
        <p>{text}</p>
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
