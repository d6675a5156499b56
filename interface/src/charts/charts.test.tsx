import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useTransport } from "../foundation/bridge";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import {
  chartGenreButtons,
  chartSearchText,
  chartSourceLabel,
  dedupeChartEntries,
  displayChartGenre,
  selectChartRows,
  type ChartRow,
  type ChartSourceEntry,
} from "./chartRules";
import { ChartsScreen } from "./ChartsScreen";
import { CHARTS_UPDATED_EVENT, refreshChartsOnce } from "./useChartRefresher";

afterEach(() => {
  cleanup();
  useTransport(null);
});

const entry = (sourceName: string, sourceItemId: string, title: string, rank = 1): ChartSourceEntry => ({
  genre: "Salsa", rank, title, artist: "A", sourceName, sourceUrl: "https://example.test", sourceItemId,
  imageUrl: null, publishedAt: null,
});

const row = (source_name: string, rank: number, genre: string | null, title = `${source_name} ${rank}`): ChartRow => ({
  id: `${source_name}-${rank}`, genre, rank, title, artist: "Artista", source_name, source_url: null,
  source_item_id: String(rank), image_url: null, published_at: null, fetched_at: "2026-12-01T10:00:00Z",
});

describe("chart wording", () => {
  it.each([
    ["Música Típica", "Típico"],
    ["", "General"],
    [null, "General"],
    ["Pop", "Pop"],
  ])("displayChartGenre(%j) is %j", (genre, shown) => expect(displayChartGenre(genre)).toBe(shown));

  it.each([
    ["apple music do · top 100", "Apple Music · República Dominicana"],
    ["Apple Music MX", "Apple Music · México"],
    ["SPOTIFY TOP 50 DO", "Spotify · República Dominicana"],
    ["Deezer Global", "Deezer Global"],
    ["", "Fuente musical"],
  ])("chartSourceLabel(%j) is %j", (name, label) => expect(chartSourceLabel(name)).toBe(label));

  it("the search text joins title and artist, leaves out empty parts and stops at 200 characters", () => {
    expect(chartSearchText({ title: "Uno", artist: "" })).toBe("Uno");
    expect(chartSearchText({ title: "Uno", artist: "Dos" })).toBe("Uno Dos");
    expect(chartSearchText({ title: "x".repeat(150), artist: "y".repeat(100) })).toHaveLength(200);
  });
});

describe("chart rules", () => {
  it("a duplicate keeps the first place and the last content", () => {
    const deduped = dedupeChartEntries([
      entry("Spotify Top 50 DO", "a", "core A"),
      entry("Apple Music DO", "a", "apple"),
      entry("Spotify Top 50 DO", "b", "core B"),
      entry("Spotify Top 50 DO", "a", "function A"),
    ]);
    expect(deduped.map((e) => e.title)).toEqual(["function A", "apple", "core B"]);
  });

  it("genre buttons: the community list, then other genres in code-unit order, Típico and General once", () => {
    const buttons = chartGenreButtons([row("x", 1, "Pop"), row("x", 2, "Música Típica"), row("x", 3, ""), row("x", 4, "Afrobeats")]);
    expect(buttons.slice(0, 11)).toEqual(["Merengue", "Salsa", "Bachata", "Típico", "Dembow", "Guaracha", "House", "Reggaetón", "Latin House", "Afro House", "Tech House"]);
    expect(buttons.slice(11)).toEqual(["Afrobeats", "General", "Pop"]);
  });

  it("selections: Dominican sources in stored order, everything Dominican-first, a genre", () => {
    const rows = [
      row("Deezer Global", 1, "Pop"),
      row("Spotify Top 50 DO", 1, "República Dominicana"),
      row("Apple Music DO", 2, "Música Típica"),
      row("Apple Music DO", 1, "Salsa"),
      row("Beatport Santo Domingo", 3, "House"),
    ];
    expect(selectChartRows(rows, "Top 100 República Dominicana").map((r) => r.id)).toEqual([
      "Spotify Top 50 DO-1", "Apple Music DO-2", "Apple Music DO-1", "Beatport Santo Domingo-3",
    ]);
    expect(selectChartRows(rows, "Todos").map((r) => r.id)).toEqual([
      "Apple Music DO-1", "Apple Music DO-2", "Beatport Santo Domingo-3", "Deezer Global-1", "Spotify Top 50 DO-1",
    ]);
    expect(selectChartRows(rows, "Típico").map((r) => r.id)).toEqual(["Apple Music DO-2"]);
  });
});

describe("chart refresher", () => {
  it("a client the cloud does not choose never calls the core", async () => {
    const sent = fakeBridge({ fetch_chart_sources: [] });
    const { client, calls } = fakeCloud((name) => ({ data: name === "rpc:claim_chart_refresh" ? false : null, error: null }));
    await refreshChartsOnce(client, () => true);
    expect(sent).toHaveLength(0);
    expect(calls.map((c) => c[0])).toEqual(["rpc:claim_chart_refresh"]);
  });

  it("the chosen client stores both lists once, each duplicate at the core's place with the function's content", async () => {
    fakeBridge({ fetch_chart_sources: [entry("Spotify Top 50 DO", "a", "core A"), entry("Apple Music DO", "z", "apple")] });
    const { client, calls } = fakeCloud((name) => {
      if (name === "rpc:claim_chart_refresh") return { data: true, error: null };
      if (name === "fn:spotify-dominican-chart")
        return { data: { entries: [entry("Spotify Top 50 DO", "a", "function A"), entry("Spotify Top 50 DO", "b", "function B", 2)] }, error: null };
      return { data: 3, error: null };
    });
    const updated = vi.fn();
    window.addEventListener(CHARTS_UPDATED_EVENT, updated);
    await refreshChartsOnce(client, () => true);
    window.removeEventListener(CHARTS_UPDATED_EVENT, updated);
    const replace = calls.find((c) => c[0] === "rpc:replace_chart_entries")!;
    const items = (replace[2] as { items: ChartRow[] }).items;
    expect(items.map((i) => i.title)).toEqual(["function A", "apple", "function B"]);
    expect(items[0]).toEqual({
      genre: "Salsa", rank: 1, title: "function A", artist: "A", source_name: "Spotify Top 50 DO",
      source_url: "https://example.test", source_item_id: "a", image_url: null, published_at: null,
    });
    expect(updated).toHaveBeenCalledTimes(1);
  });

  it("a failed core fetch still stores the function's entries; an unmount in between stores nothing", async () => {
    fakeBridge({ fetch_chart_sources: new Error("No chart source responded") });
    const answer = (name: string) =>
      name === "rpc:claim_chart_refresh"
        ? { data: true, error: null }
        : name === "fn:spotify-dominican-chart"
          ? { data: { entries: [entry("Spotify Top 50 DO", "a", "solo")] }, error: null }
          : { data: 1, error: null };
    let { client, calls } = fakeCloud(answer);
    await refreshChartsOnce(client, () => true);
    expect((calls.find((c) => c[0] === "rpc:replace_chart_entries")![2] as { items: ChartRow[] }).items).toHaveLength(1);

    ({ client, calls } = fakeCloud(answer));
    let live = true;
    const run = refreshChartsOnce(client, () => live);
    live = false;
    await run;
    expect(calls.some((c) => c[0] === "rpc:replace_chart_entries")).toBe(false);
  });
});

describe("charts view", () => {
  const stored = [
    row("Apple Music DO", 1, "Música Típica", "Dembow Uno"),
    row("Apple Music MX", 1, "Pop", "Pop MX"),
    row("Spotify Top 50 DO", 1, "República Dominicana", "Spotify Uno"),
  ];

  it("shows the Dominican lists first, filters by genre, and hands a row to the search", async () => {
    fakeCloud((name) => (name === "chart_entries" ? { data: stored, error: null } : { data: null, error: null }));
    const onSearchTrack = vi.fn();
    const { container } = render(<ChartsScreen onSearchTrack={onSearchTrack} />);
    await screen.findByText("Dembow Uno");
    expect(container.querySelector(".chart-module-stat")!.textContent).toBe("3entradas actualizadas");
    expect(Array.from(container.querySelectorAll("article"), (a) => a.querySelector(".chart-song strong")!.textContent)).toEqual(["Dembow Uno", "Spotify Uno"]);
    expect(container.querySelector("article")!.getAttribute("data-genre")).toBe("Típico");
    expect(within(container.querySelector("article")!).getByText("Apple Music · República Dominicana")).toBeTruthy();

    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Pop" }));
    expect(screen.getByRole("button", { name: "Pop" }).className).toBe("active");
    expect(container.querySelectorAll("article")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Merengue" }));
    expect(screen.getByText("Todavía no hay entradas actualizadas para Merengue.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Todos" }));
    await user.click(within(container.querySelectorAll("article")[2] as HTMLElement).getByRole("button", { name: "⌕ Buscar archivo" }));
    expect(onSearchTrack).toHaveBeenCalledWith("Spotify Uno Artista");
  });

  it("reads in pages of 1000 until a short page, keeps what it read when a page fails, and reloads on notice", async () => {
    let reads = 0;
    const { calls, notify } = fakeCloud((name) => {
      if (name !== "chart_entries") return { data: null, error: null };
      reads++;
      if (reads === 1) return { data: Array.from({ length: 1000 }, (_, i) => row("Apple Music DO", i + 1, "Salsa")), error: null };
      if (reads === 2) return { data: null, error: { message: "boom" } };
      return { data: [], error: null };
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { container } = render(<ChartsScreen onSearchTrack={() => undefined} />);
    // A thousand rows take jsdom more than waitFor's default second on a busy machine.
    await waitFor(() => expect(container.querySelector(".chart-module-stat strong")!.textContent).toBe("1000"), { timeout: 10000 });
    expect(error).toHaveBeenCalledWith("No se pudieron cargar todos los charts", { message: "boom" });
    expect(calls.filter((c) => c[0] === "chart_entries" && c[1] === "range").map((c) => c.slice(2))).toEqual([[0, 999], [1000, 1999]]);
    notify("charts-module-live");
    await screen.findByText("Los charts reales aparecerán en este módulo cuando se actualice la fuente.", undefined, { timeout: 10000 });
    error.mockRestore();
  });
});
