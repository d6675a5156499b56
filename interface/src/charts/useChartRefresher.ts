// The chart refresher: every client runs it, the cloud lets one of them at a time fetch the
// sources (the core and the cloud function) and replace the stored entries.
import { useEffect } from "react";
import type { SupabaseClient } from "@supabase/supabase-js";
import { invoke } from "../foundation/bridge";
import { cloud } from "../foundation/cloud";
import { dedupeChartEntries, toChartRow, type ChartSourceEntry } from "./chartRules";

export const CHART_REFRESH_MS = 300_000;
export const CHARTS_UPDATED_EVENT = "djt-charts-updated";

// One run; `live()` turns false once the refresher is unmounted. Errors go to the caller.
export async function refreshChartsOnce(client: SupabaseClient, live: () => boolean): Promise<void> {
  const claim = await client.rpc("claim_chart_refresh");
  if (claim.error) throw claim.error;
  if (claim.data !== true || !live()) return;

  const [core, fn] = await Promise.allSettled([
    invoke<ChartSourceEntry[]>("fetch_chart_sources"),
    client.functions.invoke("spotify-dominican-chart"),
  ]);
  const collected: ChartSourceEntry[] = [];
  if (core.status === "fulfilled" && Array.isArray(core.value)) collected.push(...core.value);
  if (fn.status === "fulfilled" && !fn.value.error) {
    const entries = (fn.value.data as { entries?: unknown } | null)?.entries;
    if (Array.isArray(entries)) collected.push(...(entries as ChartSourceEntry[]));
  }
  const entries = dedupeChartEntries(collected);
  if (!live() || entries.length === 0) return;

  const replaced = await client.rpc("replace_chart_entries", { items: entries.map(toChartRow) });
  if (replaced.error) throw replaced.error;
  window.dispatchEvent(new Event(CHARTS_UPDATED_EVENT));
}

export function useChartRefresher(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    const run = () =>
      void refreshChartsOnce(cloud(), () => live).catch((error) =>
        console.error("No se pudieron actualizar los charts", error),
      );
    run();
    const timer = setInterval(run, CHART_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [enabled]);
}
