// The sign-in screen: enter, create an account, or ask for a recovery mail.
import { useEffect, useId, useState, type FormEvent } from "react";
import { cloud } from "./cloud";
import { toUserMessage } from "./errors";

export type SignInMode = "login" | "register" | "recover";

const titles: Record<SignInMode, string> = {
  login: "Entrar a DJ Tarsels",
  register: "Crear cuenta",
  recover: "Recuperar acceso",
};
const actions: Record<SignInMode, string> = {
  login: "Entrar",
  register: "Crear cuenta y entrar",
  recover: "Enviar enlace",
};
const links: Record<SignInMode, Array<[string, SignInMode]>> = {
  login: [["Crear cuenta", "register"], ["Olvidé mi contraseña", "recover"]],
  register: [["Olvidé mi contraseña", "recover"], ["Volver", "login"]],
  recover: [["Crear cuenta", "register"], ["Volver", "login"]],
};

const passwordRule = "La contraseña debe tener entre 8 y 12 caracteres.";

export function passwordLengthOk(password: string): boolean {
  return password.length >= 8 && password.length <= 12;
}

// A failure the screen raises itself, shown through the same wording as the service's.
class Refusal extends Error {}

export function SignIn() {
  const [mode, setMode] = useState<SignInMode>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [artistName, setArtistName] = useState("");
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const ids = useId();

  // Marks when the screen first reached the glass, for start-up measurements.
  useEffect(() => {
    requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("djt-sign-in-painted")));
  }, []);

  const needsPassword = mode !== "recover";
  const disabled = busy || email === "" || (needsPassword && !passwordLengthOk(password));

  async function run(): Promise<void> {
    if (needsPassword && !passwordLengthOk(password)) throw new Refusal(passwordRule);
    const auth = cloud().auth;
    if (mode === "login") {
      const { error } = await auth.signInWithPassword({ email, password });
      if (error) throw error;
      return;
    }
    if (mode === "register") {
      const name = artistName.trim();
      if (name.length < 2) throw new Refusal("Escribe tu nombre de DJ.");
      const { data, error } = await auth.signUp({
        email,
        password,
        options: { data: { artist_name: name, professional_link: link.trim() } },
      });
      if (error) throw error;
      if (!data.session) {
        const { error: signInError } = await auth.signInWithPassword({ email, password });
        if (signInError)
          throw new Refusal("La cuenta fue creada, pero el acceso inmediato todavía no está habilitado en el servidor.");
      }
      setMessage("Cuenta creada. Entrando a DJ Tarsels…");
      return;
    }
    const { error } = await auth.resetPasswordForEmail(email);
    if (error) throw error;
    setMessage("Se enviaron instrucciones de recuperación a tu correo.");
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setMessage("");
    try {
      await run();
    } catch (error) {
      setMessage(toUserMessage(error));
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="login-screen">
      <section className="login-art" aria-label="DJ Tarsels">
        <div className="brand">
          DJ <span className="brand-accent">TARSELS</span>
        </div>
        <div className="login-art-body">
          <p className="eyebrow">RED PRIVADA PARA DJS</p>
          <h1>
            Tu música.
            <br />
            Tu comunidad.
          </h1>
          <p className="login-lead">Comparte tus versiones directamente desde tu equipo y conversa con otros DJs.</p>
          <ul className="login-badges">
            <li>◆ Registro inmediato</li>
            <li>◇ Transferencia cifrada</li>
            <li>⌁ Comunidad DJ</li>
          </ul>
        </div>
      </section>
      <section className="login-side">
        <form className="login-card" onSubmit={submit} noValidate>
          <span className="login-mark" aria-hidden="true">
            ✓
          </span>
          <h2>{titles[mode]}</h2>
          <div className="field">
            <label htmlFor={`${ids}-email`}>Correo</label>
            <input
              id={`${ids}-email`}
              type="email"
              autoComplete="email"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          {needsPassword ? (
            <div className="field">
              <label htmlFor={`${ids}-password`}>Contraseña</label>
              <input
                id={`${ids}-password`}
                type="password"
                autoComplete={mode === "login" ? "current-password" : "new-password"}
                aria-describedby={`${ids}-password-hint`}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <small id={`${ids}-password-hint`} className="field-hint">
                Entre 8 y 12 caracteres. Tú decides si usas mayúsculas, números o símbolos.
              </small>
            </div>
          ) : null}
          {mode === "register" ? (
            <>
              <div className="field">
                <label htmlFor={`${ids}-name`}>Nombre de DJ</label>
                <input
                  id={`${ids}-name`}
                  autoComplete="nickname"
                  value={artistName}
                  onChange={(e) => setArtistName(e.target.value)}
                />
              </div>
              <div className="field">
                <label htmlFor={`${ids}-link`}>
                  Enlace profesional <em className="optional">Opcional</em>
                </label>
                <input
                  id={`${ids}-link`}
                  type="url"
                  placeholder="Instagram, Mixcloud, sitio profesional…"
                  value={link}
                  onChange={(e) => setLink(e.target.value)}
                />
              </div>
            </>
          ) : null}
          <button type="submit" className="primary-button" disabled={disabled}>
            {busy ? "Conectando…" : actions[mode]}
          </button>
          {message ? (
            <p className="application-sent" role="status">
              {message}
            </p>
          ) : null}
          <div className="login-links">
            {links[mode].map(([label, next]) => (
              <button key={label} type="button" className="link-button" onClick={() => setMode(next)}>
                {label}
              </button>
            ))}
          </div>
        </form>
      </section>
    </main>
  );
}
