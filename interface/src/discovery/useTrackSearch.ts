// The search screen's state: its tabs, filters and the growing list of results of the one
// search that is current. Every new search takes a new number; a reply carrying an older
// number is dropped, and ids already shown are skipped, so a row never appears twice.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { cloud } from "../foundation/cloud";
import { toUserMessage } from "../foundation/errors";
import type { Profile } from "../foundation/profile";
import type { SearchRequest } from "../foundation/shell/screens";
import {
  FIXED_TAB,
  REQUEST_QUERY_MAX,
  cleanQuery,
  matchingOwnerIds,
  readSession,
  searchParams,
  tabLabel,
  withRequestTab,
  writeSession,
  type Cursor,
  type Filters,
  type SearchTab,
} from "./searchRules";

export type TrackRow = Record<string, unknown> & { id: string; owner_id?: string | null };

type Reply = { items?: unknown; has_more?: unknown; next_cursor?: unknown } | null;

const EMPTY_QUERY_TEXT = "Escribe una búsqueda antes de consultar la red.";
const EMPTY_INPUT_TEXT = "Escribe una canción, artista, versión o DJ antes de buscar.";

function validCursor(value: unknown): Cursor | null {
  if (value === null || typeof value !== "object") return null;
  const c = value as Record<string, unknown>;
  return { relevance: c.relevance ?? null, created_at: c.created_at ?? null, id: c.id ?? null };
}

// `onRequestApplied`: the shell drops a search request once it has been applied here, so a
// later visit to Search does not apply it again.
export function useTrackSearch(
  profiles: Profile[],
  searchRequest: SearchRequest | null,
  onRequestApplied?: (id: string) => void,
) {
  const [initial] = useState(readSession);
  const initialTab = initial.tabs.find((t) => t.id === initial.activeTabId) ?? FIXED_TAB;
  const [tabs, setTabs] = useState<SearchTab[]>(initial.tabs);
  const [activeTabId, setActiveTabId] = useState(initial.activeTabId);
  const [input, setInput] = useState(initialTab.query);
  const [submitted, setSubmitted] = useState(initialTab.query);
  const [genre, setGenre] = useState(initialTab.genre);
  const [version, setVersion] = useState("");
  const [format, setFormat] = useState("");
  const [year, setYear] = useState(false);
  // A selected tab with a query shows its results when the screen opens.
  const [active, setActive] = useState(initialTab.query.trim() !== "");
  const [rows, setRows] = useState<TrackRow[]>([]);
  const [count, setCount] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState("");

  const counter = useRef(0);
  const seen = useRef(new Set<string>());
  const cursor = useRef<Cursor | null>(null);
  const inFlight = useRef(false);
  // The parameters of the current search, reused by its later pages.
  const current = useRef<{ cleaned: string; filters: Filters; ownerIds: string[] } | null>(null);

  useEffect(() => writeSession({ tabs, activeTabId }), [tabs, activeTabId]);

  const fetchPage = useCallback(async (n: number, after: Cursor | null) => {
    const search = current.current;
    if (!search) return;
    let reply: Reply = null;
    let failure: unknown = null;
    try {
      const { data, error: rpcError } = await cloud().rpc(
        "search_tracks_cursor_page",
        searchParams(search.cleaned, search.filters, search.ownerIds, after),
      );
      if (rpcError) failure = rpcError;
      else reply = (data ?? null) as Reply;
    } catch (thrown) {
      failure = thrown ?? new Error("search failed");
    }
    if (n !== counter.current) return;
    if (failure) {
      setError(toUserMessage(failure));
    } else {
      const items = Array.isArray(reply?.items) ? (reply.items as unknown[]) : [];
      const fresh: TrackRow[] = [];
      for (const item of items) {
        if (item === null || typeof item !== "object") continue;
        const id = (item as { id?: unknown }).id;
        if (typeof id !== "string" || seen.current.has(id)) continue;
        seen.current.add(id);
        fresh.push(item as TrackRow);
      }
      setRows((old) => (after === null ? fresh : fresh.length ? [...old, ...fresh] : old));
      setCount(seen.current.size);
      cursor.current = validCursor(reply?.next_cursor);
      setHasMore(reply?.has_more === true && cursor.current !== null);
      setError("");
    }
    setLoading(false);
    setLoadingMore(false);
    inFlight.current = false;
  }, []);

  // The directory reloads every minute; only a change in the DJs whose name matches starts
  // the search again, so a member scrolling through results keeps their place.
  const ownerKey = useMemo(() => matchingOwnerIds(profiles, cleanQuery(submitted)).join(","), [profiles, submitted]);

  // A new search whenever what it asks for changes.
  useEffect(() => {
    const n = ++counter.current;
    seen.current = new Set();
    cursor.current = null;
    inFlight.current = false;
    current.current = null;
    setRows([]);
    setCount(0);
    setHasMore(false);
    setLoading(false);
    setLoadingMore(false);
    if (!active) return;
    const cleaned = cleanQuery(submitted);
    if (!cleaned) {
      setError(EMPTY_QUERY_TEXT);
      return;
    }
    setLoading(true);
    current.current = { cleaned, filters: { genre, version, format, year }, ownerIds: ownerKey ? ownerKey.split(",") : [] };
    void fetchPage(n, null);
  }, [active, submitted, genre, version, format, year, ownerKey, fetchPage]);

  const loadMore = useCallback(() => {
    if (!hasMore || !cursor.current || loading || inFlight.current) return;
    inFlight.current = true;
    setLoadingMore(true);
    void fetchPage(counter.current, cursor.current);
  }, [hasMore, loading, fetchPage]);

  const switchTo = useCallback((tab: SearchTab) => {
    setActiveTabId(tab.id);
    setInput(tab.query);
    setSubmitted(tab.query);
    setGenre(tab.genre);
    setFormat("");
    cursor.current = null;
    setActive(tab.query.trim() !== "");
  }, []);

  const submit = useCallback(() => {
    const query = input.trim();
    if (!query) {
      setError(EMPTY_INPUT_TEXT);
      setActive(false);
      setRows([]);
      return;
    }
    const existing = tabs.find((tab) => tab.query === query && tab.genre === genre);
    if (existing) return switchTo(existing);
    const tab = { id: crypto.randomUUID(), label: tabLabel(query, genre), query, genre };
    setTabs((old) => [...old, tab]);
    setActiveTabId(tab.id);
    cursor.current = null;
    setSubmitted(query);
    setActive(true);
  }, [input, tabs, genre, switchTo]);

  const closeTab = useCallback(
    (id: string) => {
      if (id === FIXED_TAB.id) return;
      const rest = tabs.filter((tab) => tab.id !== id);
      setTabs(rest);
      if (id === activeTabId) switchTo(rest[rest.length - 1]);
    },
    [tabs, activeTabId, switchTo],
  );

  // The shell's search request, once: the shell forgets it when told it was applied.
  const requestId = searchRequest?.id;
  useEffect(() => {
    if (!searchRequest || searchRequest.query.trim() === "") return;
    const text = searchRequest.query.trim().slice(0, REQUEST_QUERY_MAX);
    setTabs((old) => withRequestTab(old, searchRequest.id, text));
    setActiveTabId(searchRequest.id);
    setInput(text);
    setSubmitted(text);
    setGenre("");
    setFormat("");
    setVersion("");
    setYear(false);
    cursor.current = null;
    setActive(true);
    onRequestApplied?.(searchRequest.id);
    // The request's id names it; its text never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId]);

  return {
    tabs,
    activeTabId,
    input,
    setInput,
    filters: { genre, version, format, year },
    setGenre,
    setVersion,
    setFormat,
    setYear,
    active,
    rows,
    count,
    hasMore,
    loading,
    loadingMore,
    error,
    submit,
    switchTo,
    closeTab,
    loadMore,
  };
}

export type TrackSearch = ReturnType<typeof useTrackSearch>;
