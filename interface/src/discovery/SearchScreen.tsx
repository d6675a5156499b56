// The "Search" tab: the community's catalogue, one tab per search, results of every DJ in one
// list that grows as the member scrolls. Only the rows in view are rendered.
import { memo, useMemo } from "react";
import { formatBytes, formatDate, formatNumber, plural } from "../foundation/format";
import type { Profile } from "../foundation/profile";
import type { SearchRequest, TrackRef } from "../foundation/shell/screens";
import { RoleBadge } from "../foundation/ui";
import "./discovery.css";
import { FIXED_TAB, FOLDER_YEAR, GENRES, MEDIA_FORMATS, VERSIONS } from "./searchRules";
import { useTrackSearch, type TrackRow } from "./useTrackSearch";
import { VirtualRows, placeAt } from "./VirtualRows";

export type SearchScreenProps = {
  profiles: Profile[];
  currentUserId: string;
  onlineIds: Set<string>;
  onOpenDj: (profile: Profile) => void;
  onPlay: (track: TrackRef) => void;
  onDownload: (track: TrackRef) => void;
  searchRequest: SearchRequest | null;
  onSearchRequestApplied?: (id: string) => void;
};

export const ROW_HEIGHT = 58;
// How close to the panel's bottom the next page is asked for.
const LOAD_MORE_PX = 180;

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const cell = (value: unknown): string =>
  value === null || value === undefined || value === "" ? "—" : String(value);

export function rowName(row: TrackRow): string {
  return text(row.file_name) || [text(row.title), text(row.version)].filter(Boolean).join(" · ");
}

const localDate = (value: unknown) => formatDate(text(value), "—");

export function SearchScreen(props: SearchScreenProps) {
  const { profiles, currentUserId, onlineIds, onOpenDj, onPlay, onDownload, searchRequest, onSearchRequestApplied } = props;
  const search = useTrackSearch(profiles, searchRequest, onSearchRequestApplied);
  const { rows, loadMore } = search;
  const byId = useMemo(() => new Map(profiles.map((p) => [p.id, p])), [profiles]);

  const badge = search.loading
    ? "Buscando…"
    : search.hasMore
      ? `${formatNumber(search.count)} cargados · continúa bajando`
      : plural(search.count, "resultado", "resultados");
  const allVisible = search.active && rows.length > 0 && !search.hasMore && !search.loading && !search.loadingMore;

  return (
    <section className="search-screen">
      <header className="discover-hero panel">
        <div className="discover-hero-text">
          <span className="eyebrow">CATÁLOGO REAL · PRIORIDAD LATINA</span>
          <h1>Search</h1>
          <p>Versiones creadas por DJs verificados, directamente desde sus carpetas compartidas.</p>
        </div>
        <div className="genre-box">
          <span className="eyebrow">GÉNEROS PRINCIPALES</span>
          <div className="genre-chips">
            {GENRES.map((g) => (
              <span key={g} className="genre-chip">
                {g}
              </span>
            ))}
          </div>
        </div>
        <div className="hero-metrics">
          <span>
            <strong>{formatNumber(rows.length)}</strong> {rows.length === 1 ? "resultado cargado" : "resultados cargados"}
          </span>
          <span>
            <strong>{formatNumber(profiles.length)}</strong> {profiles.length === 1 ? "DJ verificado" : "DJs verificados"}
          </span>
        </div>
      </header>

      <div className="search-workbench panel">
        <div className="workbench-head">
          <div>
            <span className="eyebrow">BÚSQUEDA DE ARCHIVOS</span>
            <h2>Search</h2>
            <p>Cada búsqueda global conserva su propia pestaña y los resultados de todos los DJs aparecen juntos.</p>
          </div>
          <span className="count-badge" role="status">
            {badge}
          </span>
        </div>

        <form
          className="search-bar"
          role="search"
          onSubmit={(event) => {
            event.preventDefault();
            search.submit();
          }}
        >
          <label className="visually-hidden" htmlFor="track-search-input">
            Buscar en toda la red
          </label>
          <input
            id="track-search-input"
            type="search"
            value={search.input}
            placeholder="Busca canciones, DJs, remixes, géneros o carpetas en toda la red…"
            onChange={(event) => search.setInput(event.target.value)}
          />
          <button type="submit" className="primary-button">
            <span aria-hidden="true">⌕</span> Buscar en toda la red
          </button>
          <div className="search-filters">
            <select aria-label="Filtrar por género" value={search.filters.genre} onChange={(e) => search.setGenre(e.target.value)}>
              <option value="">Todos los géneros</option>
              {GENRES.map((g) => (
                <option key={g} value={g}>
                  {g}
                </option>
              ))}
            </select>
            <select aria-label="Filtrar por versión" value={search.filters.version} onChange={(e) => search.setVersion(e.target.value)}>
              <option value="">Todas las versiones</option>
              {VERSIONS.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </select>
            <select aria-label="Filtrar por formato" value={search.filters.format} onChange={(e) => search.setFormat(e.target.value)}>
              <option value="">Audio y video</option>
              {MEDIA_FORMATS.map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
            <button
              type="button"
              className={search.filters.year ? "filter-toggle active" : "filter-toggle"}
              aria-pressed={search.filters.year}
              onClick={() => search.setYear(!search.filters.year)}
            >
              ▣ Carpetas {FOLDER_YEAR}
            </button>
          </div>
        </form>

        {search.error ? <p className="notice danger">{search.error}</p> : null}

        <div className="search-tabs" role="tablist" aria-label="Búsquedas">
          {search.tabs.map((tab) => (
            <div key={tab.id} className={tab.id === search.activeTabId ? "search-tab active" : "search-tab"}>
              <button
                type="button"
                role="tab"
                aria-selected={tab.id === search.activeTabId}
                className="search-tab-label"
                onClick={() => search.switchTo(tab)}
              >
                {tab.label}
              </button>
              {tab.id === FIXED_TAB.id ? null : (
                <button type="button" className="search-tab-close" aria-label={`Cerrar ${tab.label}`} onClick={() => search.closeTab(tab.id)}>
                  ×
                </button>
              )}
            </div>
          ))}
        </div>

        <div className="results-toolbar">
          <strong>{plural(rows.length, "resultado cargado", "resultados cargados")}</strong>
          <span>Scroll continuo · búsqueda en toda la red</span>
          <span className="legend">
            <span className="legend-dot online" aria-hidden="true" /> Negro: disponible{" "}
            <span className="legend-dot offline" aria-hidden="true" /> Violeta: DJ desconectado
          </span>
        </div>

        <div className="results-table" role="table" aria-label="Resultados" aria-rowcount={rows.length + 1}>
          <div className="result-row result-head" role="row">
            <span role="columnheader" aria-label="Reproducir" />
            {["ARCHIVO", "DJ / ESTADO", "BPM", "KEY", "FORMATO", "TAMAÑO", "FECHA", "ACCIÓN"].map((h) => (
              <span key={h} role="columnheader">
                {h}
              </span>
            ))}
          </div>
          <VirtualRows
            className="results-panel"
            label="Filas de resultados"
            count={rows.length}
            rowHeight={ROW_HEIGHT}
            onNearEnd={loadMore}
            nearEndPx={LOAD_MORE_PX}
            before={rows.length === 0 && !search.loading ? <EmptyResults active={search.active} /> : null}
            after={
              search.loading || search.loadingMore ? (
                <p className="results-more">Buscando más resultados…</p>
              ) : allVisible ? (
                <p className="results-more">Todos los resultados están visibles · {plural(rows.length, "archivo", "archivos")}</p>
              ) : null
            }
            renderRow={(index, top) => {
              const row = rows[index];
              const ownerId = String(row.owner_id ?? "");
              return (
                <ResultRow
                  key={row.id}
                  row={row}
                  index={index}
                  top={top}
                  owner={byId.get(ownerId)}
                  currentUserId={currentUserId}
                  online={ownerId === currentUserId || onlineIds.has(ownerId)}
                  onOpenDj={onOpenDj}
                  onPlay={onPlay}
                  onDownload={onDownload}
                />
              );
            }}
          />
        </div>
      </div>
    </section>
  );
}

function EmptyResults({ active }: { active: boolean }) {
  return (
    <div className="results-empty">
      <span className="empty-mark" aria-hidden="true">
        ⌕
      </span>
      {active ? (
        <>
          <h3>No encontramos archivos con esa búsqueda</h3>
          <p>Prueba otro título, artista, versión o DJ.</p>
        </>
      ) : (
        <>
          <h3>La red espera tu búsqueda</h3>
          <p>Escribe arriba y pulsa Buscar para consultar toda la red.</p>
        </>
      )}
      <small>0 resultados</small>
    </div>
  );
}

type ResultRowProps = {
  row: TrackRow;
  index: number;
  top: number;
  owner: Profile | undefined;
  currentUserId: string;
  online: boolean;
  onOpenDj: (profile: Profile) => void;
  onPlay: (track: TrackRef) => void;
  onDownload: (track: TrackRef) => void;
};

const ResultRow = memo(function ResultRow({ row, index, top, owner, currentUserId, online, onOpenDj, onPlay, onDownload }: ResultRowProps) {
  const name = rowName(row);
  const local = row.owner_id === currentUserId && Boolean(row.folder_id) && Boolean(row.source_relative_path);
  const playTitle = local ? "Reproducir archivo local" : online ? "Descargar por P2P y reproducir" : "Agregar a Downloads; esperará al DJ";
  return (
    <div
      className={`result-row ${online ? "online-file" : "offline-file"}`}
      role="row"
      aria-rowindex={index + 2}
      style={placeAt(top)}
    >
      <span role="cell">
        <button type="button" className="play-button" aria-label={`Reproducir ${name}`} title={playTitle} onClick={() => onPlay(row)}>
          ▶
        </button>
      </span>
      <span role="cell" className="result-name" title={text(row.source_relative_path) || name}>
        <strong>{name}</strong>
      </span>
      <span role="cell">
        <button
          type="button"
          className="dj-link"
          disabled={!owner}
          title={online ? "DJ conectado" : "DJ desconectado; la descarga quedará en espera"}
          onClick={() => owner && onOpenDj(owner)}
        >
          <span className="dj-status" aria-hidden="true">
            {online ? "●" : "○"}
          </span>
          <span className="dj-name">{owner?.artist_name || "DJ"}</span>
          {owner ? <RoleBadge role={owner.role} /> : null}
        </button>
      </span>
      <span role="cell">{cell(row.bpm)}</span>
      <span role="cell">{cell(row.musical_key)}</span>
      <span role="cell">{cell(row.audio_format)}</span>
      <span role="cell">{formatBytes(row.bytes)}</span>
      <span role="cell">{localDate(row.created_at)}</span>
      <span role="cell">
        {local ? (
          <button type="button" className="row-action local" disabled>
            LOCAL
          </button>
        ) : (
          <button
            type="button"
            className={online ? "row-action" : "row-action waiting-download"}
            onClick={() => onDownload(row)}
          >
            {online ? "DOWNLOAD" : "EN ESPERA"}
          </button>
        )}
      </span>
    </div>
  );
});
