import { beforeEach, describe, expect, it } from "vitest";
import type { Profile } from "../foundation/profile";
import {
  FIXED_TAB,
  NO_FILTERS,
  SESSION_KEY,
  cleanQuery,
  MAX_OWNER_IDS,
  matchingOwnerIds,
  readSession,
  searchParams,
  withRequestTab,
} from "./searchRules";

const tab = (i: number) => ({ id: `t${i}`, label: `q${i}`, query: `q${i}`, genre: "" });

beforeEach(() => localStorage.clear());

describe("query cleaning", () => {
  it.each([
    ["parentheses, commas and percent signs become blanks", "amor (remix), 100%", "amor  remix   100"],
    ["blanks around are trimmed", "  salsa  ", "salsa"],
    ["only such characters leave nothing", " %(),% ", ""],
    ["other punctuation stays", "dj-luna's #1", "dj-luna's #1"],
  ])("%s", (_why, input, cleaned) => expect(cleanQuery(input)).toBe(cleaned));
});

describe("filters as the procedure gets them", () => {
  it.each([
    ["no filter sends nulls", NO_FILTERS, { p_genre: null, p_edit_type: null, p_media_format: null, p_folder_year: null }],
    ["Típico is the catalogue's Música Típica", { ...NO_FILTERS, genre: "Típico" }, { p_genre: "Música Típica" }],
    ["other genres pass as they are", { ...NO_FILTERS, genre: "Reggaetón" }, { p_genre: "Reggaetón" }],
    ["version and format pass as they are", { ...NO_FILTERS, version: "Short Edit", format: "FLAC" }, { p_edit_type: "Short Edit", p_media_format: "FLAC" }],
    ["the year switch sends 2026", { ...NO_FILTERS, year: true }, { p_folder_year: "2026" }],
  ])("%s", (_why, filters, expected) => {
    expect(searchParams("q", filters, [], null)).toMatchObject(expected);
  });

  it("pages by the cursor it was given, 100 rows at a time", () => {
    const cursor = { relevance: 42, created_at: "2026-01-01T00:00:00Z", id: "x" };
    expect(searchParams("q", NO_FILTERS, ["o1"], cursor)).toMatchObject({
      p_query: "q",
      p_owner_ids: ["o1"],
      p_cursor_relevance: 42,
      p_cursor_created_at: "2026-01-01T00:00:00Z",
      p_cursor_id: "x",
      p_limit: 100,
    });
    expect(searchParams("q", NO_FILTERS, [], null)).toMatchObject({ p_cursor_relevance: null, p_cursor_created_at: null, p_cursor_id: null });
  });
});

describe("DJ-name matches", () => {
  const dj = (id: string, artist_name: string | null) => ({ id, artist_name }) as Profile;
  it("takes the members whose name contains the query, case aside", () => {
    const profiles = [dj("a", "DJ Luna Negra"), dj("b", "Sol"), dj("c", null), dj("d", "LUNÁTICO")];
    expect(matchingOwnerIds(profiles, "luna")).toEqual(["a"]);
    expect(matchingOwnerIds(profiles, "SOL")).toEqual(["b"]);
    expect(matchingOwnerIds(profiles, "")).toEqual([]);
  });

  it("a common word sends at most the procedure's 500 owners, the exact and leading names kept", () => {
    const many = Array.from({ length: 700 }, (_, i) => ({ id: `m${i}`, artist_name: `Mix DJ ${i}` }) as Profile);
    const named = [...many, { id: "exact", artist_name: "DJ" } as Profile, { id: "lead", artist_name: "DJ Zeta" } as Profile];
    const ids = matchingOwnerIds(named, "dj");
    expect(ids).toHaveLength(MAX_OWNER_IDS);
    expect(ids.slice(0, 2)).toEqual(["exact", "lead"]);
    expect(searchParams("dj", NO_FILTERS, ids, null).p_query).toBe("dj");
  });
});

describe("the stored search session", () => {
  const store = (value: unknown) => localStorage.setItem(SESSION_KEY, typeof value === "string" ? value : JSON.stringify(value));

  it.each([
    ["absent", null],
    ["unreadable", "{not json"],
    ["not a session", { tabs: "x" }],
  ])("%s falls back to the fixed tab alone", (_why, value) => {
    if (value !== null) store(value);
    expect(readSession()).toEqual({ tabs: [FIXED_TAB], activeTabId: "all" });
  });

  it("keeps well-formed tabs, brings Música Típica back as Típico and puts the fixed tab first when missing", () => {
    store({
      tabs: [{ id: "t1", label: "merengue · Típico", query: "merengue", genre: "Música Típica" }, { id: 7, query: "x", genre: "" }, { id: "t2", query: "bad" }],
      activeTabId: "t1",
    });
    expect(readSession()).toEqual({
      tabs: [FIXED_TAB, { id: "t1", label: "merengue · Típico", query: "merengue", genre: "Típico" }],
      activeTabId: "t1",
    });
  });

  it("opens 25 stored tabs as the fixed tab and the 19 newest, the last active when the stored one is gone", () => {
    const tabs = [FIXED_TAB, ...Array.from({ length: 24 }, (_, i) => tab(i + 1))];
    store({ tabs, activeTabId: "t2" });
    const session = readSession();
    expect(session.tabs.map((t) => t.id)).toEqual(["all", ...Array.from({ length: 19 }, (_, i) => `t${i + 6}`)]);
    expect(session.activeTabId).toBe("t24");
  });

  it("a search request's tab replaces one with its id and goes last, within the cap", () => {
    const tabs = [FIXED_TAB, ...Array.from({ length: 19 }, (_, i) => tab(i + 1))];
    const next = withRequestTab(tabs, "t5", "bachata");
    expect(next).toHaveLength(20);
    expect(next[next.length - 1]).toEqual({ id: "t5", label: "bachata", query: "bachata", genre: "" });
    const more = withRequestTab(next, "r2", "salsa");
    expect(more.map((t) => t.id).slice(0, 2)).toEqual(["all", "t2"]);
    expect(more).toHaveLength(20);
  });
});
