import { afterEach, describe, expect, it, vi } from "vitest";
import { isFatalPublishError, publishWithSplitRetry, type PublishItem, type PublishedRow } from "./publish";

const item = (i: number): PublishItem => ({
  folder_id: "f",
  catalog_visible: true,
  source_relative_path: `a/${i}.mp3`,
  shared_subpath: "a",
  local_modified_at_ms: 1,
  file_name: `${i}.mp3`,
  genre: null,
  audio_format: "MP3",
  bytes: 10,
});
const row = (p: PublishItem): PublishedRow => ({
  id: `t-${p.source_relative_path}`,
  folder_id: p.folder_id,
  source_relative_path: p.source_relative_path,
  bytes: p.bytes,
  local_modified_at_ms: 1,
  genre: null,
  catalog_state: "cataloged",
});

describe("isFatalPublishError", () => {
  it.each([
    [{ code: "42703", message: "column x does not exist" }, true],
    [{ code: "PGRST202", message: "x" }, true],
    [{ code: "42P01", message: "x" }, true],
    [{ code: "42501", message: "Cuenta no activa. Un administrador debe autorizar tu acceso." }, true],
    [{ code: "42501", message: "Carpeta no autorizada: la carpeta x no existe" }, true],
    [{ message: "JWT expired" }, true],
    [new Error("permission denied for table tracks"), true],
    [{ message: "Could not find the function public.publish_inventory_batch in the schema cache" }, true],
    [{ error_description: "not authenticated" }, true],
    [{ code: "22023", message: 'Archivo no válido en el lote: "x"' }, false],
    [{ code: "PGRST413", message: "Payload too large" }, false],
    [{ code: "", message: "AbortError: signal is aborted without reason" }, false],
    [{ code: "57014", message: "canceling statement due to statement timeout" }, false],
    [null, false],
  ])("%j → %s", (error, fatal) => {
    expect(isFatalPublishError(error)).toBe(fatal);
  });
});

describe("publishWithSplitRetry", () => {
  afterEach(() => vi.restoreAllMocks());

  it("leaves out exactly the item the procedure refuses, splitting 100 into halves", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const sizes: number[] = [];
    const refused = "a/37.mp3";
    const call = async (items: PublishItem[]) => {
      sizes.push(items.length);
      if (items.some((i) => i.source_relative_path === refused))
        throw { code: "22023", message: `Archivo no válido en el lote: "${refused}"` };
      return items.map(row);
    };
    const items = Array.from({ length: 100 }, (_, i) => item(i));
    const rows = await publishWithSplitRetry(call, items, 5);
    expect(rows.map((r) => r.source_relative_path)).toEqual(
      items.map((i) => i.source_relative_path).filter((p) => p !== refused),
    );
    // 100 fails, 50 (0-49) fails, 25 (0-24) passes, 25 (25-49) fails, 13 (25-37) fails, ...
    expect(sizes.slice(0, 6)).toEqual([100, 50, 25, 25, 13, 7]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toBe("Archivo omitido del catálogo remoto");
    expect(warn.mock.calls[0][1]).toEqual(item(37));
  });

  it("rethrows a fatal error at once, without splitting", async () => {
    let calls = 0;
    const call = async () => {
      calls += 1;
      throw { code: "PGRST301", message: "JWT expired" };
    };
    await expect(publishWithSplitRetry(call, [item(1), item(2)], 1)).rejects.toMatchObject({ message: "JWT expired" });
    expect(calls).toBe(1);
  });

  it("passes the revision and treats no rows as an empty list", async () => {
    const seen: number[] = [];
    const rows = await publishWithSplitRetry(
      async (_items, revision) => {
        seen.push(revision);
        return null as unknown as PublishedRow[];
      },
      [item(1)],
      1234,
    );
    expect(rows).toEqual([]);
    expect(seen).toEqual([1234]);
  });
});
