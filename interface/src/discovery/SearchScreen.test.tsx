import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Profile } from "../foundation/profile";
import { fakeCloud } from "../testing/fakes";
import { withLayout } from "../testing/layout";
import { SearchScreen, type SearchScreenProps } from "./SearchScreen";
import { SESSION_KEY } from "./searchRules";

const dj = (id: string, artist_name: string): Profile =>
  ({ id, artist_name, role: "dj", status: "active", subscription_expires_at: null, email: null, photo_url: null }) as Profile;
const me = dj("me", "DJ Yo");
const luna = dj("luna", "DJ Luna");
const track = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  owner_id: "luna",
  file_name: `${id}.mp3`,
  bytes: 2048,
  created_at: "2026-03-01T10:00:00Z",
  ...extra,
});

type Args = Record<string, unknown>;
type Reply = { items: unknown[]; has_more: boolean; next_cursor: unknown };
let calls: Args[];
let answer: (args: Args) => Reply | Promise<Reply>;
let restoreLayout: () => void;

function mount(props: Partial<SearchScreenProps> = {}) {
  const all: SearchScreenProps = {
    profiles: [me, luna],
    currentUserId: "me",
    onlineIds: new Set(["luna"]),
    onOpenDj: vi.fn(),
    onPlay: vi.fn(),
    onDownload: vi.fn(),
    searchRequest: null,
    ...props,
  };
  return { ...render(<SearchScreen {...all} />), props: all };
}

const page = (ids: string[], next: string | null): Reply => ({
  items: ids.map((id) => track(id)),
  has_more: next !== null,
  next_cursor: next ? { relevance: 10, created_at: "2026-01-01T00:00:00Z", id: next } : null,
});

async function search(text: string) {
  const user = userEvent.setup();
  await user.type(screen.getByLabelText("Buscar en toda la red"), text);
  await user.keyboard("{Enter}");
}

const names = () => screen.queryAllByRole("row").map((r) => r.querySelector(".result-name")?.textContent).filter(Boolean);

beforeEach(() => {
  localStorage.clear();
  calls = [];
  answer = () => page([], null);
  fakeCloud((table, chain) => {
    if (table !== "rpc:search_tracks_cursor_page") return { data: null, error: null };
    const args = chain[0][1] as Args;
    calls.push(args);
    return Promise.resolve(answer(args)).then((data) => ({ data, error: null }));
  });
  restoreLayout = withLayout();
});
afterEach(() => {
  cleanup();
  restoreLayout();
});

describe("track search", () => {
  it("opens waiting, runs nothing, and shows the fixed tab", () => {
    mount();
    expect(screen.getByText("La red espera tu búsqueda")).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Todos los archivos" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByRole("button", { name: "Cerrar Todos los archivos" })).toBeNull();
    expect(calls).toHaveLength(0);
  });

  it("sends the cleaned query with the DJs whose name matches, and lists the rows with their owners' state", async () => {
    answer = () => ({
      items: [track("a", { bpm: 128, audio_format: "MP3" }), track("b", { owner_id: "me", folder_id: "f", source_relative_path: "x/b.mp3" }), track("c", { owner_id: "ghost" })],
      has_more: false,
      next_cursor: null,
    });
    const { props } = mount();
    await search("luna (live)");
    await screen.findByText("a.mp3");
    expect(calls[0]).toMatchObject({ p_query: "luna  live", p_owner_ids: [], p_limit: 100 });
    expect(screen.getByRole("tab", { name: "luna (live)" }).getAttribute("aria-selected")).toBe("true");

    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => r.className)).toEqual(["result-row online-file", "result-row online-file", "result-row offline-file"]);
    const [a, b, c] = rows.map((r) => within(r));
    expect(a.getByRole("button", { name: "DOWNLOAD" })).toBeTruthy();
    expect((b.getByRole("button", { name: "LOCAL" }) as HTMLButtonElement).disabled).toBe(true);
    expect(b.getByRole("button", { name: "Reproducir b.mp3" }).title).toBe("Reproducir archivo local");
    expect(c.getByRole("button", { name: "EN ESPERA" }).className).toContain("waiting-download");
    expect(c.getByRole("button", { name: "Reproducir c.mp3" }).title).toBe("Agregar a Downloads; esperará al DJ");
    expect((c.getByRole("button", { name: /DJ/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(rows[0].textContent).toContain("128");
    expect(screen.getByText("Todos los resultados están visibles · 3 archivos")).toBeTruthy();

    await userEvent.click(a.getByRole("button", { name: "Reproducir a.mp3" }));
    await userEvent.click(a.getByRole("button", { name: "DOWNLOAD" }));
    await userEvent.click(a.getByRole("button", { name: /DJ Luna/ }));
    expect(props.onPlay).toHaveBeenCalledWith(expect.objectContaining({ id: "a" }));
    expect(props.onDownload).toHaveBeenCalledWith(expect.objectContaining({ id: "a" }));
    expect(props.onOpenDj).toHaveBeenCalledWith(luna);
  });

  it("finds a DJ's files by name: the matching members' ids go with the query", async () => {
    mount();
    await search("Luna");
    await waitFor(() => expect(calls).toHaveLength(1));
    expect(calls[0]).toMatchObject({ p_query: "Luna", p_owner_ids: ["luna"] });
    expect(await screen.findByText("No encontramos archivos con esa búsqueda")).toBeTruthy();
  });

  it("a query made only of characters the procedure cannot take asks for a search and calls nothing", async () => {
    mount();
    await search("%(),");
    expect(await screen.findByText("Escribe una búsqueda antes de consultar la red.")).toBeTruthy();
    expect(calls).toHaveLength(0);
  });

  it("an empty input asks for a search and runs nothing", async () => {
    mount();
    await userEvent.click(screen.getByRole("button", { name: "Buscar en toda la red" }));
    expect(screen.getByText("Escribe una canción, artista, versión o DJ antes de buscar.")).toBeTruthy();
    expect(calls).toHaveLength(0);
  });

  it("loads the next page near the panel's end with the cursor, skipping ids already shown", async () => {
    const ids = (from: number, n: number) => Array.from({ length: n }, (_, i) => `t${from + i}`);
    answer = (args) => (args.p_cursor_id === null ? page(ids(0, 100), "c1") : page([...ids(98, 2), ...ids(100, 50)], null));
    mount();
    await search("salsa");
    await screen.findByText("100 cargados · continúa bajando");
    expect(calls).toHaveLength(1);

    const panel = screen.getByTestId("Filas de resultados");
    act(() => {
      panel.scrollTop = 100 * 58 - 600 - 150; // within 180 px of the end
      fireEvent.scroll(panel);
    });
    await screen.findByText("150 resultados");
    expect(calls[1]).toMatchObject({ p_cursor_relevance: 10, p_cursor_created_at: "2026-01-01T00:00:00Z", p_cursor_id: "c1" });
    expect(screen.getByText("150 resultados cargados")).toBeTruthy();
    expect(screen.getByText("Todos los resultados están visibles · 150 archivos")).toBeTruthy();
  });

  it("drops a reply that belongs to a search the member has since changed", async () => {
    let release!: (reply: Reply) => void;
    answer = (args) => (args.p_genre === null ? new Promise<Reply>((r) => (release = r)) : page(["new"], null));
    mount();
    await search("bachata");
    await waitFor(() => expect(calls).toHaveLength(1));
    await userEvent.selectOptions(screen.getByLabelText("Filtrar por género"), "Típico");
    await screen.findByText("new.mp3");
    expect(calls[1]).toMatchObject({ p_genre: "Música Típica" });
    await act(async () => release(page(["old"], null)));
    expect(names()).toEqual(["new.mp3"]);
    expect(screen.getByText("1 resultado")).toBeTruthy();
  });

  it("shows a failed page's wording and keeps the rows already shown", async () => {
    answer = (args) => (args.p_cursor_id === null ? page(Array.from({ length: 100 }, (_, i) => `r${i}`), "c") : Promise.reject(new Error("La red no responde.")));
    mount();
    await search("house");
    await screen.findByText("100 cargados · continúa bajando");
    const panel = screen.getByTestId("Filas de resultados");
    act(() => {
      panel.scrollTop = 100 * 58;
      fireEvent.scroll(panel);
    });
    expect(await screen.findByText("La red no responde.")).toBeTruthy();
    expect(screen.getByText("100 resultados cargados")).toBeTruthy();
  });

  it("switches to a tab with the same query and genre instead of adding one; closing the active tab goes to the last", async () => {
    mount();
    await search("dembow");
    await waitFor(() => expect(calls).toHaveLength(1));
    await userEvent.click(screen.getByRole("tab", { name: "Todos los archivos" }));
    expect(await screen.findByText("La red espera tu búsqueda")).toBeTruthy();
    await search("dembow");
    await waitFor(() => expect(calls).toHaveLength(2));
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Todos los archivos", "dembow"]);

    await userEvent.selectOptions(screen.getByLabelText("Filtrar por género"), "Salsa");
    await userEvent.click(screen.getByRole("button", { name: "Buscar en toda la red" }));
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Todos los archivos", "dembow", "dembow · Salsa"]);
    await userEvent.click(screen.getByRole("button", { name: "Cerrar dembow · Salsa" }));
    expect(screen.getByRole("tab", { name: "dembow" }).getAttribute("aria-selected")).toBe("true");
    expect((screen.getByLabelText("Filtrar por género") as HTMLSelectElement).value).toBe("");
    const stored = JSON.parse(localStorage.getItem(SESSION_KEY)!);
    expect(stored.tabs.map((t: { label: string }) => t.label)).toEqual(["Todos los archivos", "dembow"]);
  });

  it("restores the stored tabs with the selected tab's results, and applies a search request once with every filter cleared", async () => {
    localStorage.setItem(
      SESSION_KEY,
      JSON.stringify({ tabs: [{ id: "t1", label: "merengue · Típico", query: "merengue", genre: "Música Típica" }], activeTabId: "t1" }),
    );
    answer = () => page(["m1"], null);
    const applied = vi.fn();
    const { rerender, props } = mount({ onSearchRequestApplied: applied });
    expect((screen.getByLabelText("Filtrar por género") as HTMLSelectElement).value).toBe("Típico");
    expect((screen.getByLabelText("Buscar en toda la red") as HTMLInputElement).value).toBe("merengue");
    // A selected tab never sits over an empty list.
    await waitFor(() => expect(names()).toEqual(["m1.mp3"]));
    expect(calls[0]).toMatchObject({ p_query: "merengue", p_genre: "Música Típica" });
    await userEvent.click(screen.getByRole("button", { name: "▣ Carpetas 2026" }));

    rerender(<SearchScreen {...props} searchRequest={{ id: "req-1", query: "  Tu Amor  " }} />);
    await waitFor(() => expect(calls[calls.length - 1]).toMatchObject({ p_query: "Tu Amor" }));
    expect(calls[calls.length - 1]).toMatchObject({ p_query: "Tu Amor", p_genre: null, p_folder_year: null, p_edit_type: null, p_media_format: null });
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Todos los archivos", "merengue · Típico", "Tu Amor"]);
    expect(screen.getByRole("tab", { name: "Tu Amor" }).getAttribute("aria-selected")).toBe("true");
    // The shell is told, so the next visit does not apply it again.
    expect(applied).toHaveBeenCalledExactlyOnceWith("req-1");
  });

  it("a directory reload keeps a scrolling member's place unless the DJs matching the query change", async () => {
    answer = (args) => (args.p_cursor_id ? page(["b1"], null) : page(["a1"], "a1"));
    const { rerender, props } = mount();
    await search("luna");
    // A short first page sits within reach of the panel's end: the second page follows.
    await waitFor(() => expect(names()).toEqual(["a1.mp3", "b1.mp3"]));
    const before = calls.length;

    // The 60-second reload: new objects, the same members.
    rerender(<SearchScreen {...props} profiles={[{ ...me }, { ...luna, city: "Lima" } as Profile]} />);
    await act(async () => undefined);
    expect(calls).toHaveLength(before);
    expect(names()).toEqual(["a1.mp3", "b1.mp3"]);

    // A new DJ whose name matches: the search runs again with them.
    rerender(<SearchScreen {...props} profiles={[me, luna, dj("luna2", "Luna Nueva")]} />);
    await waitFor(() => expect(calls).toHaveLength(before + 1));
    expect(calls[before].p_owner_ids).toEqual(["luna2", "luna"]);
  });
});
