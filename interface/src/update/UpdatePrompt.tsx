// Once per start: asks the cloud for the newest release of this platform and, when it is
// newer than the running program, offers it above everything else.
import { useEffect, useRef, useState } from "react";
import { getVersion, invoke } from "../foundation/bridge";
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { compareVersions } from "../foundation/format";

export type ReleaseRow = {
  version: string;
  platform: string;
  download_url: string;
  sha256: string;
  notes?: string | null;
  mandatory?: boolean | null;
};

type Check = { release: ReleaseRow; installed: string } | null;

// The release to offer, or null; every failure on the way is silent.
export function useUpdateCheck(): [Check, () => void] {
  const [offer, setOffer] = useState<Check>(null);
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const [installed, platform] = await Promise.all([getVersion(), invoke<string>("get_runtime_platform")]);
        const { data, error } = await cloud().rpc("get_latest_app_release", { target_platform: platform });
        if (gone || error) return;
        const row = (Array.isArray(data) ? data[0] : undefined) as ReleaseRow | undefined;
        if (row && typeof row.version === "string" && compareVersions(row.version, installed) > 0) {
          setOffer({ release: row, installed });
        }
      } catch {
        // no network, no procedure, an unreadable answer: no prompt
      }
    })();
    return () => {
      gone = true;
    };
  }, []);
  return [offer, () => setOffer(null)];
}

export function UpdatePrompt() {
  const [offer, dismiss] = useUpdateCheck();
  const [phase, setPhase] = useState<"idle" | "installing" | "error">("idle");
  const [error, setError] = useState("");
  const primary = useRef<HTMLButtonElement>(null);
  const shown = offer !== null;
  useEffect(() => {
    if (shown) primary.current?.focus();
  }, [shown]);
  if (!offer) return null;
  const { release, installed } = offer;
  const installing = phase === "installing";

  async function install() {
    if (installing) return;
    setPhase("installing");
    setError("");
    try {
      await invoke("install_app_update", {
        release: {
          platform: release.platform,
          version: release.version,
          downloadUrl: release.download_url,
          sha256: release.sha256,
        },
      });
      // the core quits and the new version opens
    } catch (failure) {
      setPhase("error");
      setError(toUserMessage(failure));
    }
  }

  return (
    <div className="update-overlay">
      <section className="update-dialog" role="dialog" aria-modal="true" aria-label="Actualización de DJ Tarsels disponible">
        <span className="update-icon" aria-hidden="true">
          ↻
        </span>
        <p className="eyebrow">ACTUALIZACIÓN DISPONIBLE</p>
        <h2>DJ Tarsels {release.version}</h2>
        <p>
          Versión instalada: {installed}. La aplicación descargará el paquete verificado, lo instalará y volverá a
          abrirse.
        </p>
        {release.notes ? <p className="update-notes">{release.notes}</p> : null}
        {error ? <p className="notice danger">{error}</p> : null}
        <div className="update-actions">
          <button ref={primary} type="button" className="primary-button" disabled={installing} onClick={install}>
            {installing ? "Descargando e instalando…" : "Actualizar ahora"}
          </button>
          {!release.mandatory && !installing ? (
            <button type="button" className="secondary-button" onClick={dismiss}>
              Ahora no
            </button>
          ) : null}
        </div>
      </section>
    </div>
  );
}
