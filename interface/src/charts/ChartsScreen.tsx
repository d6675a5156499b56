// The "Charts" tab: the shared chart entries, Dominican charts first, by source and genre; each
// entry hands its title and artist to the track search.
import { formatDate } from "../foundation/format";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { cloud, openChannel } from "../foundation/cloud";
import {
  ALL_SELECTION,
  DOMINICAN_SELECTION,
  chartGenreButtons,
  chartSearchText,
  chartSourceLabel,
  displayChartGenre,
  selectChartRows,
  type ChartRow,
} from "./chartRules";
import { CHARTS_UPDATED_EVENT } from "./useChartRefresher";
import "./charts.css";

const PAGE_ROWS = 1000;

// Every stored row, page by page; a failing page ends the reading with what was read.
async function readChartRows(): Promise<ChartRow[]> {
  const rows: ChartRow[] = [];
  for (let from = 0; ; from += PAGE_ROWS) {
    try {
      const { data, error } = await cloud()
        .from("chart_entries")
        .select("*")
        .order("source_name")
        .order("rank")
        .range(from, from + PAGE_ROWS - 1);
      if (error) throw error;
      const page = (data ?? []) as ChartRow[];
      rows.push(...page);
      if (page.length < PAGE_ROWS) return rows;
    } catch (error) {
      console.error("No se pudieron cargar todos los charts", error);
      return rows;
    }
  }
}

function fetchedDate(row: ChartRow): string {
  return formatDate(row.fetched_at, "Actualizado");
}

export function ChartsScreen({ onSearchTrack }: { onSearchTrack: (query: string) => void }) {
  const [rows, setRows] = useState<ChartRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [selection, setSelection] = useState(DOMINICAN_SELECTION);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    const read = await readChartRows();
    // A newer load supersedes this one.
    if (mine !== generation.current) return;
    setRows(read);
    setLoading(false);
  }, []);

  useEffect(() => {
    void load();
    const reload = () => void load();
    window.addEventListener(CHARTS_UPDATED_EVENT, reload);
    const channel = openChannel("charts-module-live")
      .on("postgres_changes", { event: "*", schema: "public", table: "chart_entries" }, reload)
      .subscribe();
    return () => {
      generation.current++;
      window.removeEventListener(CHARTS_UPDATED_EVENT, reload);
      void cloud().removeChannel(channel);
    };
  }, [load]);

  const genres = useMemo(() => chartGenreButtons(rows), [rows]);
  const shown = useMemo(() => selectChartRows(rows, selection), [rows, selection]);

  const choice = (label: string, text: string, extra = "") => (
    <button
      key={label}
      type="button"
      className={[extra, label === selection ? "active" : ""].filter(Boolean).join(" ")}
      aria-pressed={label === selection}
      onClick={() => setSelection(label)}
    >
      {text}
    </button>
  );

  return (
    <div className="page charts-page">
      <header className="page-head charts-page-head">
        <div>
          <span className="eyebrow">MÓDULO INDEPENDIENTE · REPÚBLICA DOMINICANA PRIMERO</span>
          <h1>Charts</h1>
          <p>Tendencias para DJs latinos separadas completamente de la búsqueda de archivos.</p>
        </div>
        <div className="chart-module-stat">
          <strong>{rows.length}</strong>
          <span>entradas actualizadas</span>
        </div>
      </header>
      <section className="charts-section charts-module">
        <div className="charts-title">
          <span className="eyebrow">CHARTS PARA DJS LATINOS</span>
          <h2>Top 100 República Dominicana y música latina</h2>
          <p>República Dominicana aparece primero; después Caribe, Latinoamérica y fuentes globales.</p>
        </div>
        {rows.length === 0 ? (
          <p className="chart-empty-line" role="status">
            {loading ? "Actualizando charts…" : "Los charts reales aparecerán en este módulo cuando se actualice la fuente."}
          </p>
        ) : (
          <>
            <div className="chart-genres" role="group" aria-label="Selección de charts">
              {choice(DOMINICAN_SELECTION, "🇩🇴 Top 100 República Dominicana", "dominican-chart")}
              {choice(ALL_SELECTION, "Todos")}
              {genres.map((genre) => choice(genre, genre))}
            </div>
            {shown.length === 0 ? (
              <p className="chart-empty-line">Todavía no hay entradas actualizadas para {selection}.</p>
            ) : (
              <div className="chart-results-scroll">
                <div className="chart-table-head" aria-hidden="true">
                  <span>#</span>
                  <span>Canción</span>
                  <span>Género</span>
                  <span>Fuente</span>
                  <span>Acción</span>
                </div>
                {shown.map((row, index) => {
                  const genre = displayChartGenre(row.genre);
                  return (
                    <article className="chart-row" key={row.id ?? `${row.source_name}:${row.source_item_id}:${index}`} data-genre={genre}>
                      <strong className="chart-rank">{row.rank}</strong>
                      <div className="chart-song">
                        <strong>{row.title}</strong>
                        <span>{row.artist}</span>
                      </div>
                      <span className="chart-genre">{genre}</span>
                      <div className="chart-source">
                        <span>{chartSourceLabel(row.source_name)}</span>
                        <small>{fetchedDate(row)}</small>
                      </div>
                      <button
                        type="button"
                        className="secondary-button small"
                        onClick={() => onSearchTrack(chartSearchText(row))}
                      >
                        ⌕ Buscar archivo
                      </button>
                    </article>
                  );
                })}
              </div>
            )}
          </>
        )}
      </section>
    </div>
  );
}
