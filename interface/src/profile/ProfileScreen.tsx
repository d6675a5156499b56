// The "Profile" tab: the member's public profile and photo, access period, background
// connection, start at login, and the authorised music folders.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, open, readFile } from "../foundation/bridge";
import { cloud, cloudSettings } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import type { Profile } from "../foundation/profile";
import { Avatar } from "../foundation/ui";
import { authorizeMusicFolder, readEnabledFolders } from "../library/folders";
import { useSyncMeter } from "../library/hooks";
import "./profile.css";
import { PHOTO_BUCKET, PHOTO_URL_SECONDS, isOwnPhotoUrl, photoContentType, photoExtension, photoObjectPath } from "./photo";

type BackgroundStatus = { connected: boolean; lastError: string | null; autostartEnabled: boolean };
type Form = Pick<Profile, "artist_name" | "photo_url"> & {
  bio: string | null;
  city: string | null;
  country: string | null;
  professional_link: string | null;
};
type Folder = { id: string; display_name: string | null };

const STATUS_POLL_MS = 5000;

function formFrom(profile: Profile): Form {
  return {
    artist_name: profile.artist_name ?? null,
    photo_url: profile.photo_url ?? null,
    bio: profile.bio ?? null,
    city: profile.city ?? null,
    country: profile.country ?? null,
    professional_link: profile.professional_link ?? null,
  };
}

export function subscriptionText(expiresAt: string | null | undefined): string {
  if (!expiresAt) return "sin periodo activo";
  const date = new Date(expiresAt);
  return Number.isNaN(date.getTime()) ? "sin periodo activo" : `hasta ${date.toLocaleDateString()}`;
}

export function ProfileScreen({ profile, onSaved }: { profile: Profile; onSaved: () => unknown }) {
  const userId = profile.id;
  const [form, setForm] = useState<Form>(() => formFrom(profile));
  const [status, setStatus] = useState<BackgroundStatus | null>(null);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState("");
  const mounted = useRef(true);
  const meter = useSyncMeter(userId);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const say = useCallback((text: string) => {
    if (mounted.current) setMessage(text);
  }, []);

  const loadFolders = useCallback(async () => {
    const rows = await readEnabledFolders<Folder>(cloud(), userId).catch(() => null);
    if (rows && mounted.current) setFolders(rows);
  }, [userId]);

  useEffect(() => {
    void loadFolders();
  }, [loadFolders]);

  useEffect(() => {
    let live = true;
    const poll = () =>
      invoke<BackgroundStatus>("get_background_service_status").then(
        (next) => live && next && setStatus(next),
        () => undefined,
      );
    void poll();
    const timer = setInterval(poll, STATUS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const edit = (field: keyof Form) => (event: { target: { value: string } }) =>
    setForm((current) => ({ ...current, [field]: event.target.value }));

  const toggleAutostart = async (enabled: boolean) => {
    setBusy(true);
    try {
      await invoke("set_autostart_enabled", { enabled });
      if (!mounted.current) return;
      setStatus((current) => (current ? { ...current, autostartEnabled: enabled } : current));
      say(enabled ? "DJ Tarsels iniciará con tu computadora, minimizado y conectado." : "Inicio automático desactivado.");
    } catch (error) {
      say(toUserMessage(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const changePhoto = async () => {
    try {
      const chosen = await open({ multiple: false, filters: [{ name: "Imagen", extensions: ["jpg", "jpeg", "png", "webp"] }] });
      if (typeof chosen !== "string" || !chosen) return;
      const bytes = await readFile(chosen);
      const path = photoObjectPath(userId, chosen);
      const bucket = cloud().storage.from(PHOTO_BUCKET);
      const uploaded = await bucket.upload(path, bytes, { contentType: photoContentType(photoExtension(chosen)), upsert: false });
      if (uploaded.error) return say(toUserMessage(uploaded.error));
      const signed = await bucket.createSignedUrl(path, PHOTO_URL_SECONDS);
      if (mounted.current) setForm((current) => ({ ...current, photo_url: signed.data?.signedUrl ?? null }));
    } catch (error) {
      say(toUserMessage(error));
    }
  };

  const save = async () => {
    // The photo must be the member's own object in the cloud's storage, never an outside address.
    if (form.photo_url && !isOwnPhotoUrl(form.photo_url, cloudSettings().supabaseUrl, userId)) {
      return say("La dirección de la foto no es válida.");
    }
    setSaving(true);
    try {
      const { error } = await cloud().rpc("update_my_profile", {
        new_artist_name: form.artist_name,
        new_photo_url: form.photo_url,
        new_bio: form.bio,
        new_city: form.city,
        new_country: form.country,
        new_professional_link: form.professional_link,
      });
      if (error) return say(error.message);
      say("Perfil actualizado.");
      await onSaved();
    } catch (error) {
      say(toUserMessage(error));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const authorize = () =>
    void authorizeMusicFolder(cloud(), userId, say, loadFolders, "Carpeta autorizada. La sincronización automática comenzó.").catch(
      (error) => say(toUserMessage(error)),
    );

  const connected = status?.connected === true;
  const names = folders.map((f) => f.display_name).filter(Boolean).join(", ");

  return (
    <section className="profile-screen">
      <header className="section-head">
        <span className="eyebrow">PERFIL VERIFICADO</span>
        <h1>Profile</h1>
      </header>
      <div className="panel profile-panel">
        <div className="photo-editor">
          <Avatar profile={form} large />
          <button type="button" className="secondary-button" onClick={() => void changePhoto()}>
            Cambiar foto
          </button>
        </div>
        <div className="profile-fields">
          <label className="field">
            Nombre de DJ
            <input value={form.artist_name ?? ""} onChange={edit("artist_name")} />
          </label>
          <label className="field">
            Biografía
            <textarea rows={4} value={form.bio ?? ""} onChange={edit("bio")} />
          </label>
          <div className="field-row">
            <label className="field">
              Ciudad
              <input value={form.city ?? ""} onChange={edit("city")} />
            </label>
            <label className="field">
              País
              <input value={form.country ?? ""} onChange={edit("country")} />
            </label>
          </div>
          <label className="field">
            Enlace profesional
            <input value={form.professional_link ?? ""} onChange={edit("professional_link")} />
          </label>
        </div>
        <p className="subscription-line">Suscripción: {subscriptionText(profile.subscription_expires_at)}</p>

        <section className="background-section" aria-label="Conexión en segundo plano">
          <span className="eyebrow">CONEXIÓN EN SEGUNDO PLANO</span>
          <h2 className={connected ? "connection-live" : "connection-reconnecting"}>
            {connected ? "● Conectado" : "● Reconectando…"}
          </h2>
          <p>
            DJ Tarsels sigue disponible al minimizar o cerrar la ventana. Después de reiniciar la computadora se abre
            minimizado.
          </p>
          {!connected && status?.lastError ? <p className="background-error">{status.lastError}</p> : null}
          <label className="switch">
            <input
              type="checkbox"
              role="switch"
              checked={status?.autostartEnabled !== false}
              disabled={busy}
              onChange={(event) => void toggleAutostart(event.target.checked)}
            />
            Iniciar con mi computadora
          </label>
        </section>

        <section className="folders-section" aria-label="Música compartida">
          <span className="eyebrow">MÚSICA COMPARTIDA</span>
          <h2>Carpetas autorizadas</h2>
          <p className="folder-names">{names || "Todavía no has autorizado una carpeta."}</p>
          {folders.length > 0 ? <SyncMeterLine meter={meter} /> : null}
          <button type="button" className="secondary-button" onClick={authorize}>
            ＋ Autorizar carpeta
          </button>
        </section>

        {message ? (
          <p className="notice" role="status">
            {message}
          </p>
        ) : null}
        <button type="button" className="primary-button" disabled={saving} onClick={() => void save()}>
          Guardar perfil
        </button>
      </div>
    </section>
  );
}

// Where the library sync stands, so a long first sync shows progress here too.
function SyncMeterLine({ meter }: { meter: ReturnType<typeof useSyncMeter> }) {
  const percent = Math.round(meter.percent);
  const text = meter.active
    ? meter.total
      ? `${meter.processed} / ${meter.total} archivos`
      : `${meter.processed} archivos`
    : "Sincronizado";
  return (
    <div className="sync-meter">
      <div className="sync-meter-head">
        <strong>{percent}%</strong>
        <span>{text}</span>
      </div>
      <div
        className="sync-meter-bar"
        role="progressbar"
        aria-label="Sincronización de carpetas"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
