// The shared-folder browser's reading rules: lists read page by page, and the breadcrumb.

export const BROWSER_PAGE = 500;
// A cloud that keeps answering full pages is cut off here; no real share comes near it.
export const MAX_LIST_ROWS = 200_000;

export type PageAnswer = { data: unknown; error: unknown };

// Reads a list page by page (offsets 0, 500, 1000…) until a page holds fewer than 500 rows.
// After each page `show` gets every row gathered so far, unless `current()` says the request
// has been overtaken: then the reading stops and answers null. A failed page throws.
export async function readAllPages<T>(
  readPage: (offset: number, limit: number) => PromiseLike<PageAnswer>,
  current: () => boolean,
  show: (rows: T[]) => void = () => undefined,
): Promise<T[] | null> {
  let gathered: T[] = [];
  for (let offset = 0; offset < MAX_LIST_ROWS; offset += BROWSER_PAGE) {
    const { data, error } = await readPage(offset, BROWSER_PAGE);
    if (error) throw error;
    if (!current()) return null;
    const page = Array.isArray(data) ? (data as T[]) : [];
    gathered = gathered.concat(page);
    show(gathered);
    if (page.length < BROWSER_PAGE) break;
  }
  return gathered;
}

export type Crumb = { label: string; path: string; active: boolean };

// "⌂ root", then one entry per prefix of the current path, the last one active.
export function breadcrumb(rootName: string | null | undefined, path: string): Crumb[] {
  const segments = path.split("/").filter((s) => s !== "");
  const crumbs: Crumb[] = [{ label: `⌂ ${rootName || "Raíz"}`, path: "", active: segments.length === 0 }];
  segments.forEach((segment, i) => {
    crumbs.push({ label: `› ${segment}`, path: segments.slice(0, i + 1).join("/"), active: i === segments.length - 1 });
  });
  return crumbs;
}
