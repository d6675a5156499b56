// Publishing a batch of files to the cloud catalogue, splitting a refused batch in halves until
// only the files the cloud will not take are left out.
import type { SupabaseClient } from "@supabase/supabase-js";
import { PUBLISH_TIMEOUT_MS, SPLIT_PAUSE_MS } from "./constants";
import { toUserMessage } from "../foundation/errors";

export type PublishItem = {
  folder_id: string;
  catalog_visible: true;
  source_relative_path: string;
  shared_subpath: string;
  local_modified_at_ms: number;
  file_name: string;
  genre: string | null;
  audio_format: string | null;
  bytes: number;
};

export type PublishedRow = {
  id: string;
  folder_id: string | null;
  source_relative_path: string | null;
  bytes: number;
  local_modified_at_ms: number | null;
  genre: string | null;
  catalog_state: string;
};

// One call of the publishing procedure; throws the cloud's error.
export type PublishCall = (items: PublishItem[], revision: number) => Promise<PublishedRow[]>;

const fatalCodes = new Set(["42702", "42703", "42883", "42P01", "PGRST202"]);
const fatalWords = [
  "cuenta no activa",
  "carpeta no autorizada",
  "not authenticated",
  "jwt",
  "permission denied",
  "could not find the function",
  "schema cache",
];

// Errors that no smaller batch can get past: the account, the folder, the session or the
// cloud's schema. They end the whole sync instead of shrinking the batch.
export function isFatalPublishError(error: unknown): boolean {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && fatalCodes.has(code)) return true;
  const text = toUserMessage(error).toLowerCase();
  return fatalWords.some((word) => text.includes(word));
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export async function publishWithSplitRetry(
  call: PublishCall,
  items: PublishItem[],
  revision: number,
): Promise<PublishedRow[]> {
  try {
    return (await call(items, revision)) ?? [];
  } catch (error) {
    if (isFatalPublishError(error)) throw error;
    if (items.length <= 1) {
      console.warn("Archivo omitido del catálogo remoto", items[0], error);
      return [];
    }
    await sleep(SPLIT_PAUSE_MS);
    const half = Math.ceil(items.length / 2);
    const first = await publishWithSplitRetry(call, items.slice(0, half), revision);
    const second = await publishWithSplitRetry(call, items.slice(half), revision);
    return [...first, ...second];
  }
}

// The publishing procedure of the member's cloud, aborted after PUBLISH_TIMEOUT_MS.
export function cloudPublisher(cloud: SupabaseClient): PublishCall {
  return async (items, revision) => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), PUBLISH_TIMEOUT_MS);
    try {
      const { data, error } = await cloud
        .rpc("publish_inventory_batch", { items, p_revision: revision })
        .abortSignal(controller.signal);
      if (error) throw error;
      return (data ?? []) as PublishedRow[];
    } finally {
      clearTimeout(timer);
    }
  };
}
