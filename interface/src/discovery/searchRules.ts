// The rules of the track search that need no screen: its tabs and their stored session, the
// filters and how they reach the search procedure, the query cleaning and the DJ-name match.
import { COMMUNITY_GENRES } from "../foundation/genres";
import type { Profile } from "../foundation/profile";

export const SESSION_KEY = "djt-search-session-v2";
export const MAX_TABS = 20;
export const PAGE_SIZE = 100;
export const REQUEST_QUERY_MAX = 200;

export type SearchTab = { id: string; label: string; query: string; genre: string };
export type SearchSession = { tabs: SearchTab[]; activeTabId: string };

export const FIXED_TAB: SearchTab = { id: "all", label: "Todos los archivos", query: "", genre: "" };

// The search's genre filter offers the community's genre list.
export const GENRES = COMMUNITY_GENRES;

export const VERSIONS = ["Intro", "Extended", "Short Edit", "Acapella Out", "Acapella In", "Starter", "Openshow"] as const;

// The core's media extensions, in its order, as the format filter offers them.
export const MEDIA_FORMATS = [
  "WAV", "WAVE", "BWF", "AIFF", "AIF", "AIFC", "FLAC", "MP3", "MP2", "M4A", "AAC", "ALAC", "OGG", "OGA",
  "OPUS", "WMA", "APE", "WV", "TTA", "CAF", "AC3", "EAC3", "DTS", "MKA", "AMR", "AU", "SND", "RA", "RAM",
  "MID", "MIDI", "MP4", "M4V", "MOV", "MKV", "WEBM", "AVI", "MPG", "MPEG", "M2V", "TS", "MTS", "M2TS",
  "VOB", "WMV", "ASF", "FLV", "F4V", "OGV", "3GP", "3G2", "MXF", "DIVX", "DV",
] as const;

export const FOLDER_YEAR = "2026";

// The genre the cloud's catalogue uses for the "Típico" chip.
const TIPICO = "Típico";
const TIPICO_IN_CATALOGUE = "Música Típica";

export type Filters = { genre: string; version: string; format: string; year: boolean };
export const NO_FILTERS: Filters = { genre: "", version: "", format: "", year: false };

export type Cursor = { relevance: unknown; created_at: unknown; id: unknown };

// The characters the procedure's text filters cannot take; each becomes a blank.
export function cleanQuery(query: string): string {
  return query.replace(/[%(),]/g, " ").trim();
}

// The search procedure refuses a longer list of owners.
export const MAX_OWNER_IDS = 500;

// The members whose DJ name contains the cleaned query (both lower-cased), at most
// `MAX_OWNER_IDS`: exact names first, then names that start with it, then the rest. A common
// word still searches the text of every file.
export function matchingOwnerIds(profiles: Profile[], cleaned: string): string[] {
  const needle = cleaned.toLowerCase();
  if (!needle) return [];
  const rank = (name: string) => (name === needle ? 0 : name.startsWith(needle) ? 1 : 2);
  return profiles
    .map((p) => ({ id: p.id, name: (p.artist_name ?? "").toLowerCase() }))
    .filter((p) => p.name.includes(needle))
    .sort((a, b) => rank(a.name) - rank(b.name))
    .slice(0, MAX_OWNER_IDS)
    .map((p) => p.id);
}

// The parameters of one page of `search_tracks_cursor_page`.
export function searchParams(cleaned: string, filters: Filters, ownerIds: string[], cursor: Cursor | null) {
  return {
    p_query: cleaned,
    p_genre: filters.genre === "" ? null : filters.genre === TIPICO ? TIPICO_IN_CATALOGUE : filters.genre,
    p_edit_type: filters.version || null,
    p_media_format: filters.format || null,
    p_folder_year: filters.year ? FOLDER_YEAR : null,
    p_owner_ids: ownerIds,
    p_cursor_relevance: cursor?.relevance ?? null,
    p_cursor_created_at: cursor?.created_at ?? null,
    p_cursor_id: cursor?.id ?? null,
    p_limit: PAGE_SIZE,
  };
}

// Drops the oldest tabs other than the fixed one until `MAX_TABS` remain.
export function capTabs(tabs: SearchTab[]): SearchTab[] {
  let excess = tabs.length - MAX_TABS;
  if (excess <= 0) return tabs;
  return tabs.filter((tab) => {
    if (excess > 0 && tab.id !== FIXED_TAB.id) {
      excess -= 1;
      return false;
    }
    return true;
  });
}

function storedTab(value: unknown): SearchTab | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.query !== "string" || typeof v.genre !== "string") return null;
  return {
    id: v.id,
    label: typeof v.label === "string" ? v.label : v.query,
    query: v.query,
    genre: v.genre === TIPICO_IN_CATALOGUE ? TIPICO : v.genre,
  };
}

// The session as the screen opens it: unreadable or absent gives the fixed tab alone.
export function readSession(storage: Pick<Storage, "getItem"> = localStorage): SearchSession {
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(storage.getItem(SESSION_KEY) ?? "null");
  } catch {
    parsed = null;
  }
  const record = parsed !== null && typeof parsed === "object" ? (parsed as Record<string, unknown>) : null;
  if (!record || !Array.isArray(record.tabs)) return { tabs: [FIXED_TAB], activeTabId: FIXED_TAB.id };
  let tabs = record.tabs.map(storedTab).filter((tab): tab is SearchTab => tab !== null);
  if (!tabs.some((tab) => tab.id === FIXED_TAB.id)) tabs = [FIXED_TAB, ...tabs];
  tabs = capTabs(tabs);
  const wanted = record.activeTabId;
  const activeTabId = tabs.some((tab) => tab.id === wanted) ? (wanted as string) : tabs[tabs.length - 1].id;
  return { tabs, activeTabId };
}

export function writeSession(session: SearchSession, storage: Pick<Storage, "setItem"> = localStorage): void {
  try {
    storage.setItem(SESSION_KEY, JSON.stringify(session));
  } catch {
    // A full storage costs only the restore at the next opening.
  }
}

export function tabLabel(query: string, genre: string): string {
  return genre ? `${query} · ${genre}` : query;
}

// The tab list with a search request's tab last (any tab with its id is replaced).
export function withRequestTab(tabs: SearchTab[], id: string, text: string): SearchTab[] {
  return capTabs([...tabs.filter((tab) => tab.id !== id), { id, label: text, query: text, genre: "" }]);
}
