// The workspace's top bar: the tab's name, the background connection and the theme toggle.
import type { BackgroundServiceStatus } from "../../presence/usePresenceWorker";
import type { Theme } from "../theme";

type Props = { title: string; theme: Theme; onToggleTheme: () => void; status: BackgroundServiceStatus | null };

export function TopBar({ title, theme, onToggleTheme, status }: Props) {
  const dark = theme === "dark";
  const live = status?.connected === true;
  return (
    <header className="top-bar">
      <h1>{title}</h1>
      <div className="top-bar-tools">
        <span
          className={live ? "connection-indicator connection-live" : "connection-indicator connection-reconnecting"}
          title={status?.lastError || undefined}
          role="status"
        >
          {live ? "● Conectado · compartiendo en segundo plano" : "● Reconectando automáticamente…"}
        </span>
        <button
          type="button"
          className="theme-toggle"
          title={dark ? "Modo claro" : "Modo oscuro"}
          aria-label={dark ? "Activar modo claro" : "Activar modo oscuro"}
          onClick={onToggleTheme}
        >
          <span aria-hidden="true">{dark ? "☀" : "☾"}</span>
          <span className="theme-toggle-text">{dark ? "Claro" : "Oscuro"}</span>
        </button>
      </div>
    </header>
  );
}
