import type { SupabaseClient } from "@supabase/supabase-js";
import { describe, expect, it } from "vitest";
import { sendEnrichment, type EnrichmentItem } from "./enrich";

const item = (i: number, comment = "ok"): EnrichmentItem => ({
  track_id: `t-${i}`,
  local_modified_at_ms: 1,
  title: `Título ${i}`,
  artist: null,
  album: null,
  version: null,
  genre: "Salsa",
  bpm: null,
  musical_key: null,
  release_year: null,
  metadata_comment: comment,
  metadata_origin: "embedded:id3",
});

// A cloud that answers 413 in the REST service's shape to any body over `limit` bytes.
function cloudWithLimit(limit: number, otherError: object | null = null) {
  const sent: EnrichmentItem[][] = [];
  let calls = 0;
  const cloud = {
    rpc: async (_name: string, args: { items: EnrichmentItem[] }) => {
      calls += 1;
      if (otherError) return { error: otherError, status: 400 };
      if (JSON.stringify(args).length > limit)
        return { error: { code: "PGRST413", message: "Payload too large", details: "", hint: null }, status: 413 };
      sent.push(args.items);
      return { error: null, status: 200 };
    },
  } as unknown as SupabaseClient;
  return { cloud, sent, calls: () => calls };
}

describe("sending enrichment", () => {
  it("sends a page over the body limit in halves, every item once and in order", async () => {
    const page = Array.from({ length: 250 }, (_, i) => item(i, "Ñ".repeat(2500)));
    const { cloud, sent } = cloudWithLimit(200_000);
    await sendEnrichment(cloud, page);
    expect(sent.flat().map((i) => i.track_id)).toEqual(page.map((i) => i.track_id));
    expect(Math.max(...sent.map((s) => s.length))).toBeLessThan(250);
  });

  it("sends a lone item still over the limit cut to what the cloud keeps, instead of failing on it at every sync", async () => {
    const huge = item(1, "\u0001".repeat(300_000)); // six bytes each once escaped
    const page = [item(0), huge, item(2)];
    const { cloud, sent } = cloudWithLimit(1 << 20);
    await sendEnrichment(cloud, page);
    const delivered = sent.flat();
    expect(delivered.map((i) => i.track_id)).toEqual(["t-0", "t-1", "t-2"]);
    expect(delivered[1].metadata_comment).toHaveLength(4096);
    expect(delivered[1].title).toBe("Título 1");
  });

  it("passes any other refusal through without splitting", async () => {
    const { cloud, calls } = cloudWithLimit(1 << 20, { code: "42501", message: "Cuenta no activa" });
    await expect(sendEnrichment(cloud, [item(0), item(1)])).rejects.toMatchObject({ code: "42501" });
    expect(calls()).toBe(1);
  });
});
