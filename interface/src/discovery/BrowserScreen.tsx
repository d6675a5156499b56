// The "Browser for files" tab: another DJ's shared folders walked like a file manager, and the
// member's own routing (download folder, authorised folders and their sync).
import { useMemo } from "react";
import { formatBytes, formatNumber, plural } from "../foundation/format";
import { FOLDER_SIZE_RULE } from "../library/folders";
import type { Profile } from "../foundation/profile";
import { Avatar, EmptyPanel, RoleBadge } from "../foundation/ui";
import "./discovery.css";
import { breadcrumb } from "./browserRules";
import { useBrowserRouting, type MusicFolder } from "./useBrowserRouting";
import { useSharedBrowser, type SharedBrowser, type SharedFile } from "./useSharedBrowser";
import { VirtualRows, placeAt } from "./VirtualRows";

export type BrowserScreenProps = { userId: string; profiles: Profile[]; initialDj: Profile | null };

const ROOT_ROW = 56;
const ENTRY_ROW = 52;

const count = formatNumber;

export function BrowserScreen({ userId, profiles, initialDj }: BrowserScreenProps) {
  const browser = useSharedBrowser(userId, initialDj);
  const routing = useBrowserRouting(userId);
  const dj = useMemo(
    () => profiles.find((p) => p.id === browser.selectedDj) ?? (initialDj?.id === browser.selectedDj ? initialDj : null),
    [profiles, browser.selectedDj, initialDj],
  );

  return (
    <section className="browser-screen">
      <header className="section-head">
        <span className="eyebrow">CARPETAS PUBLICADAS · RUTAS PRIVADAS PROTEGIDAS</span>
        <h1>Browser for files</h1>
        <p>Selecciona un DJ, abre una carpeta compartida y descarga sus versiones disponibles.</p>
        {browser.message ? (
          <p className="notice" role="status">
            {browser.message}
          </p>
        ) : null}
      </header>

      <Routing routing={routing} />

      <div className="browser-columns">
        <aside className="panel dj-column">
          <h2>DJs verificados</h2>
          <p>Selecciona con un clic. Abre sus comparticiones con doble clic.</p>
          <div className="dj-list">
            {profiles.map((p) => (
              <button
                key={p.id}
                type="button"
                className={p.id === browser.selectedDj ? "dj-entry active" : "dj-entry"}
                title="Doble clic para abrir sus carpetas"
                onClick={() => browser.selectDj(p.id)}
                onDoubleClick={() => void browser.openDjRoots(p.id)}
              >
                <Avatar profile={p} />
                <span className="dj-entry-text">
                  <strong>
                    {p.artist_name || "DJ"}
                    {p.id === userId ? " · Tú" : ""} <RoleBadge role={p.role} />
                  </strong>
                  <small>{p.city || p.country || "DJ"}</small>
                </span>
              </button>
            ))}
          </div>
        </aside>
        <div className="panel file-browser">
          <Browsing browser={browser} dj={dj} userId={userId} />
        </div>
      </div>
    </section>
  );
}

function Routing({ routing }: { routing: ReturnType<typeof useBrowserRouting> }) {
  const { folders, meter, downloadRoot, notes } = routing;
  const has = folders.length > 0;
  const percent = Math.round(meter.percent);
  const meterText = meter.active
    ? meter.total
      ? `${formatNumber(meter.processed)} / ${plural(meter.total, "archivo", "archivos")}`
      : plural(meter.processed, "archivo", "archivos")
    : has
      ? "Sincronizado"
      : "Sin carpeta";
  return (
    <>
      <div className="panel routing-line">
        <span className="routing-mark" aria-hidden="true">
          ↓
        </span>
        <div className="routing-text">
          <small>DOWNLOAD · CARPETA DE DESTINO</small>
          <strong className="routing-path">{downloadRoot || "No seleccionada"}</strong>
          <span>Las descargas completadas se comparten automáticamente desde esta ubicación.</span>
        </div>
        <button type="button" className="secondary-button" onClick={() => void routing.chooseDownloadFolder()}>
          Seleccionar carpeta
        </button>
        {notes.download ? (
          <p className="routing-note" role="status">
            {notes.download}
          </p>
        ) : null}
      </div>
      <div className="panel routing-line">
        <span className="routing-mark" aria-hidden="true">
          ↑
        </span>
        <div className="routing-text">
          <small>UPLOAD · CARPETAS COMPARTIDAS · SINCRONIZACIÓN EN SEGUNDO PLANO</small>
          <strong>{folders.length} autorizadas</strong>
          <span>{has ? folders.map((f) => f.display_name).join(", ") : "Ninguna carpeta autorizada"}</span>
          <span className="routing-rule">{FOLDER_SIZE_RULE}</span>
        </div>
        <div className="routing-meter">
          <strong>{has ? `${percent}%` : "—"}</strong>
          <small>{meterText}</small>
          <div
            className="sync-meter-bar"
            role="progressbar"
            aria-label="Sincronización de carpetas"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={has ? percent : 0}
          >
            <span style={{ width: has ? `${percent}%` : 0 }} />
          </div>
        </div>
        <button type="button" className="secondary-button" onClick={() => void routing.authorize()}>
          ＋ Autorizar carpeta
        </button>
        {notes.upload ? (
          <p className="routing-note" role="status">
            {notes.upload}
          </p>
        ) : null}
      </div>
      {has ? <FolderStates folders={folders} /> : null}
    </>
  );
}

function FolderStates({ folders }: { folders: MusicFolder[] }) {
  return (
    <div className="panel folder-states">
      <span className="eyebrow">ESTADO DE CARPETAS COMPARTIDAS</span>
      <h2>Carpetas autorizadas</h2>
      <p>Solamente el administrador protegido puede ocultar o remover una carpeta publicada.</p>
      <ul>
        {folders.map((f) => (
          <li key={f.id}>
            <span aria-hidden="true">▣</span>
            <strong>{f.display_name}</strong>
            <small>
              {count(f.reported_file_count)} archivos encontrados · {count(f.ready_file_count)} listos ·{" "}
              {f.browser_visible === false ? "oculta por el administrador protegido" : "visible en Browser Files"}
            </small>
            <span className={f.indexing_state === "ready" ? "folder-state ready" : "folder-state"}>
              {f.indexing_state === "ready" ? "Sincronizada" : "Actualizando…"}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Browsing({ browser, dj, userId }: { browser: SharedBrowser; dj: Profile | null; userId: string }) {
  const { loading, selectedDj, openDj, roots, openRoot } = browser;
  const own = selectedDj === userId;
  let empty = null;
  if (!loading && !selectedDj) empty = <EmptyPanel title="Selecciona un DJ" body="No se carga ningún catálogo automáticamente." />;
  else if (!loading && selectedDj && openDj !== selectedDj)
    empty = (
      <EmptyPanel
        title="Doble clic para explorar"
        body={`Doble clic sobre ${dj?.artist_name || "el DJ"} para solicitar solamente la lista de carpetas compartidas.`}
      />
    );
  else if (!loading && openDj && roots.length === 0)
    empty = (
      <EmptyPanel
        title="No hay carpetas autorizadas"
        body={own ? "Autoriza una carpeta desde arriba para comenzar." : "Este DJ todavía no ha autorizado una carpeta compartida."}
      />
    );
  return (
    <>
      {selectedDj ? (
        <div className="browser-dj">
          <Avatar profile={dj} large />
          <div>
            <h2>
              {dj?.artist_name || "DJ"} <RoleBadge role={dj?.role} />
            </h2>
            <p>{dj?.bio || "DJ"}</p>
          </div>
        </div>
      ) : null}
      {loading ? <p className="browser-loading">Cargando todas las carpetas y archivos de la ubicación abierta…</p> : null}
      {empty}
      {roots.length > 0 ? (
        <VirtualRows
          className="root-list"
          label="Carpetas compartidas"
          count={roots.length}
          rowHeight={ROOT_ROW}
          renderRow={(index, top) => {
            const root = roots[index];
            return (
              <button
                key={root.folder_id}
                type="button"
                style={placeAt(top)}
                className={root.folder_id === openRoot ? "root-entry active" : "root-entry"}
                title="Doble clic para abrir la carpeta"
                onDoubleClick={() => void browser.openDirectory(root.folder_id, "")}
              >
                <span aria-hidden="true">▣</span>
                <strong>{root.folder_name}</strong>
                <small>{plural(root.file_count, "archivo", "archivos")} · doble clic para abrir</small>
              </button>
            );
          }}
        />
      ) : null}
      {openRoot ? <DirectoryView browser={browser} userId={userId} /> : null}
    </>
  );
}

function DirectoryView({ browser, userId }: { browser: SharedBrowser; userId: string }) {
  const { folders, files, directory, openRoot, roots, loading, fetching } = browser;
  const root = roots.find((r) => r.folder_id === openRoot);
  const crumbs = breadcrumb(root?.folder_name, directory);
  const open = (path: string) => void browser.openDirectory(openRoot!, path);
  const total = folders.length + files.length;
  return (
    <div className="directory-view">
      <nav className="breadcrumb" aria-label="Ruta">
        {crumbs.map((c) => (
          <button
            key={c.path || "/"}
            type="button"
            className={c.active ? "crumb active" : "crumb"}
            aria-current={c.active ? "location" : undefined}
            onClick={() => open(c.path)}
          >
            {c.label}
          </button>
        ))}
        <button type="button" className="crumb refresh" onClick={() => open(directory)}>
          ↻ Actualizar
        </button>
      </nav>
      <div className="directory-table" role="table" aria-label="Contenido de la carpeta">
        <div className="entry-row entry-head" role="row">
          {["Nombre", "Tipo", "Tamaño", "Acción"].map((h) => (
            <span key={h} role="columnheader">
              {h}
            </span>
          ))}
        </div>
        {total === 0 && !loading ? (
          <p className="directory-empty">Esta carpeta no contiene archivos publicados directamente.</p>
        ) : (
          <VirtualRows
            className="directory-rows"
            label="Entradas de la carpeta"
            count={total}
            rowHeight={ENTRY_ROW}
            renderRow={(index, top) => {
              if (index < folders.length) {
                const sub = folders[index];
                return (
                  <div
                    key={`d:${sub.directory_path}`}
                    role="row"
                    className="entry-row folder-entry"
                    style={placeAt(top)}
                    title="Doble clic para abrir subcarpeta"
                    onDoubleClick={() => open(sub.directory_path)}
                  >
                    <span role="cell" className="entry-name">
                      <span aria-hidden="true">▣</span> <strong>{sub.directory_name}</strong>
                    </span>
                    <span role="cell">Carpeta</span>
                    <span role="cell">—</span>
                    <span role="cell">
                      <button type="button" className="row-action" onClick={() => open(sub.directory_path)}>
                        ABRIR
                      </button>
                    </span>
                  </div>
                );
              }
              const file = files[index - folders.length];
              return <FileRow key={`f:${file.track_id}`} file={file} top={top} userId={userId} fetching={fetching} browser={browser} />;
            }}
          />
        )}
      </div>
    </div>
  );
}

type FileRowProps = { file: SharedFile; top: number; userId: string; fetching: ReadonlySet<string>; browser: SharedBrowser };

function FileRow({ file, top, userId, fetching, browser }: FileRowProps) {
  const own = file.sender_id === userId;
  const busy = fetching.has(file.track_id);
  const outcome = browser.outcomes.get(file.track_id);
  const fetch = () => {
    if (!own && !busy) void browser.fetchFile(file);
  };
  return (
    <div
      role="row"
      className={own ? "entry-row file-entry" : "entry-row file-entry downloadable-file"}
      style={placeAt(top)}
      title={own ? "Archivo local" : "Doble clic para descargar"}
      onDoubleClick={fetch}
    >
      <span role="cell" className="entry-name">
        <span aria-hidden="true">♫</span>
        <span className="entry-text">
          <strong>{file.title || file.file_name}</strong>
          <small>
            {file.file_name} · {file.genre || "Sin género"} · {formatBytes(file.bytes)}
          </small>
        </span>
      </span>
      <span role="cell">{file.audio_format || "Archivo"}</span>
      <span role="cell">{formatBytes(file.bytes)}</span>
      <span role="cell">
        {own ? (
          <button type="button" className="row-action local" disabled>
            Archivo local
          </button>
        ) : (
          <button
            type="button"
            className={outcome === "waiting" ? "row-action waiting-download" : "row-action"}
            disabled={busy}
            title={outcome === "done" ? "Ya está en tu carpeta de descargas; pulsa para descargarlo de nuevo" : undefined}
            onClick={fetch}
          >
            {busy ? "Conectando…" : outcome === "done" ? "✓ DESCARGADO" : outcome === "waiting" ? "EN ESPERA" : "DOWNLOAD"}
          </button>
        )}
      </span>
    </div>
  );
}
