// The rail's library line, following the library sync runner's window events for this member.
import { useEffect, useState } from "react";
import { formatNumber, plural } from "../format";

type SyncStatus = { userId?: string; phase?: string };
type IndexProgress = { userId?: string; incremental?: boolean; processed?: number; total?: number | null };

export function syncStatusLine(detail: SyncStatus): string {
  if (detail.phase === "syncing") return "Sincronizando…";
  if (detail.phase === "error") return "Revisar sincronización";
  return "Carpetas al día";
}

export function indexProgressLine(detail: IndexProgress): string {
  if (detail.incremental) return "Revisando cambios; índice conservado";
  if (detail.total) return `Indexando ${formatNumber(detail.processed)}/${formatNumber(detail.total)}`;
  return `Indexando ${plural(detail.processed ?? 0, "archivo", "archivos")}`;
}

export function useLibraryStatusLine(userId: string): string {
  const [line, setLine] = useState("Iniciando…");
  useEffect(() => {
    const mine = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      return detail && typeof detail === "object" && detail.userId === userId ? detail : null;
    };
    const onStatus = (event: Event) => {
      const detail = mine(event);
      if (detail) setLine(syncStatusLine(detail));
    };
    const onProgress = (event: Event) => {
      const detail = mine(event);
      if (detail) setLine(indexProgressLine(detail));
    };
    window.addEventListener("djt-library-sync-status", onStatus);
    window.addEventListener("djt-library-file-synced", onProgress);
    window.addEventListener("djt-library-index-progress", onProgress);
    return () => {
      window.removeEventListener("djt-library-sync-status", onStatus);
      window.removeEventListener("djt-library-file-synced", onProgress);
      window.removeEventListener("djt-library-index-progress", onProgress);
    };
  }, [userId]);
  return line;
}
