// The chart rules: the genre and source wording, de-duplication of the sources' lists, the
// genre buttons and what each selection shows.
import { LOCALE } from "../foundation/format";
import { COMMUNITY_GENRES } from "../foundation/genres";

// An entry as the core and the chart function deliver it.
export type ChartSourceEntry = {
  genre: string;
  rank: number;
  title: string;
  artist: string;
  sourceName: string;
  sourceUrl: string;
  sourceItemId: string;
  imageUrl?: string | null;
  publishedAt?: string | null;
};

// A stored row of `chart_entries`.
export type ChartRow = {
  id?: string;
  genre: string | null;
  rank: number;
  title: string;
  artist: string | null;
  source_name: string;
  source_url: string | null;
  source_item_id: string | null;
  image_url: string | null;
  published_at: string | null;
  fetched_at?: string | null;
};

export const DOMINICAN_SELECTION = "Top 100 República Dominicana";
export const ALL_SELECTION = "Todos";

export function displayChartGenre(genre: string | null | undefined): string {
  if (genre === "Música Típica") return "Típico";
  return genre ? genre : "General";
}

export function chartSourceLabel(sourceName: string | null | undefined): string {
  const name = sourceName ?? "";
  const lower = name.toLowerCase();
  if (lower.includes("apple music do")) return "Apple Music · República Dominicana";
  if (lower.includes("apple music mx")) return "Apple Music · México";
  if (lower.includes("spotify top 50 do")) return "Spotify · República Dominicana";
  return name || "Fuente musical";
}

// Each source:item key keeps the place of its first occurrence and the content of its last.
export function dedupeChartEntries(entries: ChartSourceEntry[]): ChartSourceEntry[] {
  const byKey = new Map<string, ChartSourceEntry>();
  for (const entry of entries) byKey.set(`${entry.sourceName}:${entry.sourceItemId}`, entry);
  return Array.from(byKey.values());
}

export function toChartRow(entry: ChartSourceEntry): ChartRow {
  return {
    genre: entry.genre,
    rank: entry.rank,
    title: entry.title,
    artist: entry.artist,
    source_name: entry.sourceName,
    source_url: entry.sourceUrl,
    source_item_id: entry.sourceItemId,
    image_url: entry.imageUrl ?? null,
    published_at: entry.publishedAt ?? null,
  };
}

// The community's genres, then every other genre present, in code-unit order.
export function chartGenreButtons(rows: ChartRow[]): string[] {
  const community = new Set<string>(COMMUNITY_GENRES);
  const others = new Set<string>();
  for (const row of rows) {
    const genre = displayChartGenre(row.genre);
    if (!community.has(genre)) others.add(genre);
  }
  return [...COMMUNITY_GENRES, ...Array.from(others).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))];
}

const containsAny = (text: string | null | undefined, needles: string[]) => {
  const lower = (text ?? "").toLowerCase();
  return needles.some((needle) => lower.includes(needle.toLowerCase()));
};

const dominicanSources = ["Apple Music DO", "Spotify Top 50 DO", "Santo Domingo", "República Dominicana"];
const dominicanFirst = ["Apple Music DO", "Santo Domingo", "República Dominicana"];

export function selectChartRows(rows: ChartRow[], selection: string): ChartRow[] {
  if (selection === DOMINICAN_SELECTION) return rows.filter((row) => containsAny(row.source_name, dominicanSources));
  if (selection === ALL_SELECTION) {
    const collator = new Intl.Collator(LOCALE);
    return rows
      .map((row) => ({ row, first: containsAny(row.source_name, dominicanFirst) ? 0 : 1 }))
      .sort(
        (a, b) =>
          a.first - b.first ||
          collator.compare(a.row.source_name ?? "", b.row.source_name ?? "") ||
          Number(a.row.rank) - Number(b.row.rank),
      )
      .map(({ row }) => row);
  }
  return rows.filter((row) => displayChartGenre(row.genre) === selection);
}

// The query a row's search button hands to the track search.
export function chartSearchText(row: Pick<ChartRow, "title" | "artist">): string {
  return [row.title, row.artist]
    .filter((part) => part)
    .join(" ")
    .slice(0, 200);
}
