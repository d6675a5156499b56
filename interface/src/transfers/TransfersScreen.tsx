// The "Transfers" tab: the member's downloads and uploads with live progress from the own
// core, the download credit, filters by state, cancellation and playing completed downloads.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { listen } from "../foundation/bridge";
import { cloud, openChannel } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import { formatBytes, formatDateTime, formatNumber } from "../foundation/format";
import type { Profile } from "../foundation/profile";
import { EmptyPanel } from "../foundation/ui";
import { cancelDownload, TRANSFER_PROGRESS_EVENT, type TransferProgress } from "./core";
import { firstOf, type TrackRow } from "./entry";
import { CANCELLED_NOTE } from "./operations";
import {
  applyFilter,
  cancelledProgress,
  effectivePhase,
  FILTERS,
  shownProgress,
  trackOf,
  withProgressEvent,
  type FilterKey,
  type LiveProgress,
  type ViewRow,
} from "./view";
import "./transfers.css";

type Credit = {
  unlimited: boolean;
  available_credits: number | null;
  shared_tracks: number;
  used_credits: number;
  reserved_credits: number;
};
type Side = "download" | "upload";

const RELOAD_MS = 30_000;
const ROW_LIMIT = 200;
// Progress events can come hundreds of times a second; the table follows them at this pace.
const PROGRESS_RENDER_MS = 100;
const CANCELLABLE = ["queued", "waiting", "downloading", "verifying"];

const number = formatNumber;
const dateText = (value: string | null | undefined) => formatDateTime(value, "—");

export type TransfersScreenProps = { userId: string; profiles: Profile[]; onPlay: (track: TrackRow) => void };

export function TransfersScreen({ userId, profiles, onPlay }: TransfersScreenProps) {
  const [rows, setRows] = useState<ViewRow[]>([]);
  const [credit, setCredit] = useState<Credit | null>(null);
  const [live, setLive] = useState<LiveProgress>({});
  const [message, setMessage] = useState("");
  const [side, setSide] = useState<Side>("download");
  const [filter, setFilter] = useState<FilterKey>("all");
  const liveRef = useRef<LiveProgress>({});
  const mounted = useRef(true);
  // Reads overlap (timer, notices): an answer older than the one shown is dropped.
  const started = useRef(0);
  const applied = useRef(0);

  const load = useCallback(async () => {
    const n = ++started.current;
    const [read, creditRead] = await Promise.all([
      cloud()
        .from("transfers")
        .select("*, tracks(*)")
        .or(`sender_id.eq.${userId},receiver_id.eq.${userId}`)
        .order("requested_at", { ascending: false })
        .limit(ROW_LIMIT),
      cloud().rpc("get_my_download_credit"),
    ]);
    if (!mounted.current || n < applied.current) return;
    applied.current = n;
    if (read.error) {
      setMessage(toUserMessage(read.error));
      return;
    }
    setRows((read.data ?? []) as ViewRow[]);
    if (!creditRead.error) {
      const next = firstOf(creditRead.data as Credit | Credit[] | null);
      if (next) setCredit(next);
    }
  }, [userId]);

  useEffect(() => {
    mounted.current = true;
    const run = () => void load().catch((error) => mounted.current && setMessage(toUserMessage(error)));
    run();
    const timer = setInterval(run, RELOAD_MS);
    const channel = openChannel(`transfers-${userId}`)
      .on("postgres_changes", { event: "*", schema: "public", table: "transfers" }, run)
      .subscribe();
    let flush: ReturnType<typeof setTimeout> | null = null;
    const stopListening = listen<TransferProgress>(TRANSFER_PROGRESS_EVENT, (event) => {
      liveRef.current = withProgressEvent(liveRef.current, event.payload);
      flush ??= setTimeout(() => {
        flush = null;
        setLive(liveRef.current);
      }, PROGRESS_RENDER_MS);
    });
    return () => {
      mounted.current = false;
      clearInterval(timer);
      if (flush !== null) clearTimeout(flush);
      stopListening();
      void cloud().removeChannel(channel);
    };
  }, [userId, load]);

  const cancel = async (row: ViewRow) => {
    setMessage("");
    liveRef.current = { ...liveRef.current, [row.id]: cancelledProgress(row, liveRef.current) };
    setLive(liveRef.current);
    const [, update] = await Promise.all([
      cancelDownload(row.id),
      cloud()
        .from("transfers")
        .update({ status: "cancelled", error_message: CANCELLED_NOTE, updated_at: new Date().toISOString() })
        .eq("id", row.id)
        // A download that completed meanwhile is the member's: a late cancel does not hide it.
        .neq("status", "completed")
        .select("id"),
    ]);
    if (!mounted.current) return;
    if (update.error) setMessage(toUserMessage(update.error));
    else if (!update.data?.length) {
      // Nothing was cancelled: the row shows what the cloud holds again.
      const rest = { ...liveRef.current };
      delete rest[row.id];
      liveRef.current = rest;
      setLive(rest);
    }
    await load().catch(() => undefined);
  };

  const downloads = useMemo(() => rows.filter((r) => r.receiver_id === userId), [rows, userId]);
  const uploads = useMemo(() => rows.filter((r) => r.sender_id === userId), [rows, userId]);
  const waiting = downloads.filter((r) => ["queued", "waiting"].includes(effectivePhase(r, live))).length;
  const list = side === "download" ? downloads : uploads;
  const shown = applyFilter(list, filter, live);
  const names = useMemo(() => new Map(profiles.map((p) => [p.id, p.artist_name])), [profiles]);

  return (
    <div className="page transfers-page">
      <header className="page-head">
        <div>
          <span className="eyebrow">P2P CIFRADO · REANUDABLE</span>
          <h1>{side === "download" ? "Downloads" : "Uploads"}</h1>
          <p>Cola persistente, progreso, espera sin perder datos, cancelación y reproducción local.</p>
        </div>
        <span className="source-pill">{waiting}/20 esperando</span>
      </header>

      {message && (
        <p className="notice danger" role="alert">
          {message}
        </p>
      )}

      {credit && (
        <section className="download-credit" aria-label="Crédito de descarga">
          <span className="eyebrow">CRÉDITO DE DESCARGA</span>
          <strong>{credit.unlimited ? "Ilimitado" : `${number(credit.available_credits)} disponibles`}</strong>
          <small>
            {number(credit.shared_tracks)} archivos originales · {number(credit.used_credits)} usados ·{" "}
            {number(credit.reserved_credits)} reservados
          </small>
          <p>20 créditos base + 1 adicional por cada 10 archivos originales compartidos.</p>
        </section>
      )}

      <section className="transfer-workbench">
        <div className="transfer-tabs" role="group" aria-label="Lado">
          <button
            type="button"
            className={side === "download" ? "active" : ""}
            aria-pressed={side === "download"}
            onClick={() => setSide("download")}
          >
            ↓ Downloads <b>{downloads.length}</b>
          </button>
          <button
            type="button"
            className={side === "upload" ? "active" : ""}
            aria-pressed={side === "upload"}
            onClick={() => setSide("upload")}
          >
            ↑ Uploads <b>{uploads.length}</b>
          </button>
        </div>
        <div className="transfer-filters" role="group" aria-label="Filtro">
          {FILTERS.map((f) => (
            <button
              key={f.key}
              type="button"
              className={filter === f.key ? "active" : ""}
              aria-pressed={filter === f.key}
              onClick={() => setFilter(f.key)}
            >
              {f.label}
            </button>
          ))}
        </div>

        {list.length > 0 ? (
          <div className="panel transfer-table" role="table" aria-label={side === "download" ? "Downloads" : "Uploads"}>
            <div className="transfer-table-head" role="row">
              {["Archivo", "DJ", "Estado", "Progreso", "Tamaño", "Fecha", "Acción"].map((h) => (
                <span key={h} role="columnheader">
                  {h}
                </span>
              ))}
            </div>
            {shown.map((row) => (
              <TransferLine
                key={row.id}
                row={row}
                side={side}
                live={live}
                dj={names.get(side === "download" ? row.sender_id : row.receiver_id) || "DJ verificado"}
                onPlay={onPlay}
                onCancel={cancel}
              />
            ))}
          </div>
        ) : side === "download" ? (
          <EmptyPanel title="No hay descargas en la cola" body="Descarga desde Search o Browser for files." />
        ) : (
          <EmptyPanel title="No hay uploads en la cola" body="Aquí aparecerán los archivos solicitados por otros DJs." />
        )}
      </section>
    </div>
  );
}

type LineProps = {
  row: ViewRow;
  side: Side;
  live: LiveProgress;
  dj: string;
  onPlay: (track: TrackRow) => void;
  onCancel: (row: ViewRow) => void;
};

function TransferLine({ row, side, live, dj, onPlay, onCancel }: LineProps) {
  const track = trackOf(row);
  const phase = effectivePhase(row, live);
  const { received, total, percent } = shownProgress(row, live);
  const title = track?.title || track?.file_name || "—";
  return (
    <div className="transfer-table-row" role="row">
      <span className="transfer-file" role="cell">
        <span className="transfer-arrow" aria-hidden="true">
          {side === "download" ? "↓" : "↑"}
        </span>
        <span className="transfer-names">
          <b>{title}</b>
          <small>{track?.file_name ?? ""}</small>
        </span>
      </span>
      <span role="cell" className="transfer-dj">
        {dj}
      </span>
      <span role="cell" className={`transfer-status status-${phase}`} title={row.error_message ?? undefined}>
        {phase === "waiting" ? "En espera — el otro DJ está desconectado" : phase}
      </span>
      <span role="cell" className="transfer-progress">
        <span className="transfer-percent">{percent}%</span>
        <span className="progress" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100} aria-label={`Progreso de ${title}`}>
          <span style={{ width: `${percent}%` }} />
        </span>
      </span>
      <span role="cell" className="transfer-size">
        {formatBytes(received)} / {formatBytes(total)}
      </span>
      <span role="cell" className="transfer-date">
        {dateText(row.requested_at)}
      </span>
      <span role="cell" className="transfer-actions">
        {side === "download" && phase === "completed" && track && (
          <button type="button" className="play-transfer" aria-label={`Reproducir ${title}`} title="Reproducir" onClick={() => onPlay(track)}>
            ▶
          </button>
        )}
        {side === "download" && CANCELLABLE.includes(phase) && (
          <button type="button" className="cancel-transfer" onClick={() => onCancel(row)}>
            Cancelar
          </button>
        )}
      </span>
    </div>
  );
}
