// The Transfers view's rules: a row's effective phase, its shown progress and the filters.
import type { TransferProgress } from "./core";
import type { TrackRow, TransferRow } from "./entry";

export type ViewRow = TransferRow & { tracks?: TrackRow | TrackRow[] | null };
export type LiveProgress = Record<string, TransferProgress>;

export type FilterKey = "all" | "active" | "queued" | "completed" | "failed" | "cancelled";
export const FILTERS: Array<{ key: FilterKey; label: string; keeps: string[] | null }> = [
  { key: "all", label: "Todos", keeps: null },
  { key: "active", label: "Activos", keeps: ["downloading", "verifying"] },
  { key: "queued", label: "En espera", keeps: ["queued", "waiting"] },
  { key: "completed", label: "Completados", keeps: ["completed"] },
  { key: "failed", label: "Fallidos", keeps: ["failed"] },
  { key: "cancelled", label: "Cancelados", keeps: ["cancelled"] },
];

export function trackOf(row: ViewRow): TrackRow | null {
  return (Array.isArray(row.tracks) ? row.tracks[0] : row.tracks) ?? null;
}

export function effectivePhase(row: ViewRow, live: LiveProgress): string {
  return live[row.id]?.phase ?? row.status;
}

const positive = (n: number | null | undefined): n is number => typeof n === "number" && n !== 0;

export function shownProgress(row: ViewRow, live: LiveProgress): { received: number; total: number; percent: number } {
  const progress = live[row.id];
  const trackBytes = trackOf(row)?.bytes;
  const total = positive(progress?.totalBytes) ? progress.totalBytes : positive(trackBytes) ? trackBytes : 0;
  const received =
    typeof progress?.receivedBytes === "number"
      ? progress.receivedBytes
      : typeof row.received_bytes === "number"
        ? row.received_bytes
        : 0;
  const percent = total === 0 ? 0 : Math.min(100, Math.round((received / total) * 100));
  return { received, total, percent };
}

export function applyFilter(rows: ViewRow[], filter: FilterKey, live: LiveProgress): ViewRow[] {
  const keeps = FILTERS.find((f) => f.key === filter)?.keeps;
  if (!keeps) return rows;
  return rows.filter((row) => keeps.includes(effectivePhase(row, live)));
}

// A cancel event carries no byte counts: the bar stays where it stopped.
export function withProgressEvent(live: LiveProgress, payload: TransferProgress): LiveProgress {
  const before = live[payload.transferId];
  const next =
    payload.phase === "cancelled" && payload.receivedBytes === 0 && before
      ? { ...payload, receivedBytes: before.receivedBytes, totalBytes: before.totalBytes }
      : payload;
  return { ...live, [payload.transferId]: next };
}

// What the view shows at once when the member cancels, before the cloud confirms.
export function cancelledProgress(row: ViewRow, live: LiveProgress): TransferProgress {
  const progress = live[row.id];
  return {
    transferId: row.id,
    phase: "cancelled",
    receivedBytes: positive(progress?.receivedBytes) ? progress.receivedBytes : (row.received_bytes ?? 0),
    totalBytes: positive(progress?.totalBytes) ? progress.totalBytes : (trackOf(row)?.bytes ?? 0),
    waiting: 0,
    active: 0,
  };
}
