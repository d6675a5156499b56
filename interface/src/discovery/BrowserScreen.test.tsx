import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useTransport } from "../foundation/bridge";
import type { Profile } from "../foundation/profile";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import { withLayout } from "../testing/layout";
import { BrowserScreen } from "./BrowserScreen";
import { breadcrumb, readAllPages } from "./browserRules";

const fetchOfferedFile = vi.fn();
vi.mock("../transfers/operations", () => ({ fetchOfferedFile: (...args: unknown[]) => fetchOfferedFile(...args) }));

const dj = (id: string, artist_name: string, extra: Partial<Profile> = {}): Profile =>
  ({ id, artist_name, role: "dj", status: "active", subscription_expires_at: null, email: null, photo_url: null, ...extra }) as Profile;
const me = dj("me", "DJ Yo");
const luna = dj("luna", "DJ Luna", { city: "Santiago", bio: "Merengue de calle" });
const sol = dj("sol", "DJ Sol");

type Args = Record<string, unknown>;
let rpc: (name: string, args: Args) => unknown;
const rpcCalls: Array<[string, Args]> = [];
let restoreLayout: () => void;

beforeEach(() => {
  localStorage.clear();
  rpcCalls.length = 0;
  fetchOfferedFile.mockReset();
  rpc = () => [];
  fakeBridge({});
  fakeCloud((table, chain) => {
    if (table.startsWith("rpc:")) {
      const args = chain[0][1] as Args;
      rpcCalls.push([table.slice(4), args]);
      return Promise.resolve(rpc(table.slice(4), args)).then((data) => ({ data, error: null }));
    }
    if (table === "music_folders")
      return {
        data: [{ id: "f1", display_name: "Clásicos", local_path: "/m/c", enabled: true, reported_file_count: 1234, ready_file_count: 1200, browser_visible: false, indexing_state: "ready" }],
        error: null,
      };
    return { data: [], error: null };
  });
  restoreLayout = withLayout();
});
afterEach(() => {
  cleanup();
  restoreLayout();
  useTransport(null);
});

const mount = (initialDj: Profile | null = null) => render(<BrowserScreen userId="me" profiles={[me, luna, sol]} initialDj={initialDj} />);
const djButton = (name: string) => screen.getByRole("button", { name: new RegExp(name) });
const roots = (owner: string, n: number) => Array.from({ length: n }, (_, i) => ({ folder_id: `${owner}-${i}`, folder_name: `${owner} ${i}`, file_count: i }));

describe("reading lists page by page", () => {
  it("reads 1,200 rows in three pages and shows the rows gathered after each", async () => {
    const offsets: number[] = [];
    const shown: number[] = [];
    const all = await readAllPages<number>(
      async (offset, limit) => {
        offsets.push(offset);
        return { data: Array.from({ length: Math.min(limit, 1200 - offset) }, (_, i) => offset + i), error: null };
      },
      () => true,
      (rows) => shown.push(rows.length),
    );
    expect(offsets).toEqual([0, 500, 1000]);
    expect(shown).toEqual([500, 1000, 1200]);
    expect(all).toHaveLength(1200);
  });

  it("stops at once, without showing, when the request was overtaken; a failed page throws", async () => {
    let current = true;
    const show = vi.fn();
    const stopped = await readAllPages(async () => ((current = false), { data: Array(500).fill(0), error: null }), () => current, show);
    expect(stopped).toBeNull();
    expect(show).not.toHaveBeenCalled();
    await expect(readAllPages(async () => ({ data: null, error: { message: "sin permiso" } }), () => true)).rejects.toEqual({ message: "sin permiso" });
  });
});

describe("breadcrumb", () => {
  it("has the root and one entry per segment, each for the path up to it, the last active", () => {
    expect(breadcrumb("Clásicos", "Salsa/2026/Intro")).toEqual([
      { label: "⌂ Clásicos", path: "", active: false },
      { label: "› Salsa", path: "Salsa", active: false },
      { label: "› 2026", path: "Salsa/2026", active: false },
      { label: "› Intro", path: "Salsa/2026/Intro", active: true },
    ]);
    expect(breadcrumb(null, "")).toEqual([{ label: "⌂ Raíz", path: "", active: true }]);
  });
});

describe("shared-folder browser", () => {
  it("loads nothing until a DJ is double-clicked, then only the roots", async () => {
    rpc = (name) => (name === "get_shared_folder_roots_page" ? roots("luna", 2) : []);
    mount();
    expect(screen.getByRole("heading", { name: "Selecciona un DJ" })).toBeTruthy();
    await userEvent.click(djButton("DJ Luna"));
    expect(screen.getByRole("heading", { name: "Doble clic para explorar" })).toBeTruthy();
    expect(screen.getByText("Doble clic sobre DJ Luna para solicitar solamente la lista de carpetas compartidas.")).toBeTruthy();
    expect(rpcCalls).toHaveLength(0);
    await userEvent.dblClick(djButton("DJ Luna"));
    await screen.findByText("luna 1");
    expect(rpcCalls.map(([name, args]) => [name, args])).toEqual([
      ["get_shared_folder_roots_page", { target_user: "luna", page_offset: 0, page_limit: 500 }],
    ]);
    expect(screen.getByText("1 archivo · doble clic para abrir")).toBeTruthy();
    expect(screen.getByText("Merengue de calle")).toBeTruthy();
  });

  it("keeps only the newer DJ's roots when another DJ is opened while a read is under way", async () => {
    let releaseLuna!: () => void;
    rpc = (_name, args) =>
      args.target_user === "luna" ? new Promise((r) => (releaseLuna = () => r(roots("luna", 3)))) : roots("sol", 2);
    mount();
    await userEvent.dblClick(djButton("DJ Luna"));
    await userEvent.dblClick(djButton("DJ Sol"));
    await screen.findByText("sol 1");
    await act(async () => releaseLuna());
    expect(screen.queryByText("luna 0")).toBeNull();
    expect(screen.getAllByTitle("Doble clic para abrir la carpeta")).toHaveLength(2);
  });

  it("walks a root's folders with the breadcrumb and fetches another DJ's file", async () => {
    rpc = (name, args) => {
      if (name === "get_shared_folder_roots_page") return roots("luna", 1);
      if (name === "get_shared_directory_children_page")
        return args.target_parent === "" ? [{ directory_path: "Salsa", directory_name: "Salsa" }] : [];
      return args.target_directory === "Salsa"
        ? [{ track_id: "t1", sender_id: "luna", file_name: "Tema.mp3", title: "Tema", genre: null, bytes: 3 * 1024 * 1024 }]
        : [];
    };
    let finish!: () => void;
    fetchOfferedFile.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    mount(luna);
    await userEvent.dblClick(djButton("DJ Luna"));
    await userEvent.dblClick(await screen.findByText("luna 0"));
    const folderRow = await screen.findByTitle("Doble clic para abrir subcarpeta");
    await userEvent.dblClick(folderRow);
    const fileRow = await screen.findByTitle("Doble clic para descargar");
    expect(fileRow.className).toContain("downloadable-file");
    expect(fileRow.textContent).toContain("Tema.mp3 · Sin género · 3,0 MB");
    const crumbs = within(screen.getByRole("navigation", { name: "Ruta" })).getAllByRole("button");
    expect(crumbs.map((b) => b.textContent)).toEqual(["⌂ luna 0", "› Salsa", "↻ Actualizar"]);
    expect(crumbs[1].getAttribute("aria-current")).toBe("location");
    expect(rpcCalls.slice(-1)[0]).toEqual(["get_shared_directory_files", { target_folder: "luna-0", target_directory: "Salsa", page_offset: 0, page_limit: 500 }]);

    await userEvent.click(within(fileRow).getByRole("button", { name: "DOWNLOAD" }));
    const busy = within(fileRow).getByRole("button", { name: "Conectando…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(fetchOfferedFile).toHaveBeenCalledWith("me", expect.objectContaining({ track_id: "t1" }));
    expect(screen.getByText("Descargando Tema… el progreso aparece en Transfers.")).toBeTruthy();
    await act(async () => finish());
    expect(await screen.findByText("Descarga completada y compartida automáticamente desde tu nueva ubicación.")).toBeTruthy();

    await userEvent.click(crumbs[0]);
    await screen.findByText("Salsa");
    expect(screen.queryByTitle("Doble clic para descargar")).toBeNull();
  });

  it("keeps each file's DOWNLOAD busy until its own fetch ends", async () => {
    rpc = (name) => {
      if (name === "get_shared_folder_roots_page") return roots("luna", 1);
      if (name === "get_shared_directory_files")
        return ["Uno", "Dos"].map((t, i) => ({ track_id: `t${i}`, sender_id: "luna", file_name: `${t}.mp3`, title: t, genre: null, bytes: 10 }));
      return [];
    };
    const finish: Record<string, () => void> = {};
    const fail: Record<string, (e: Error) => void> = {};
    fetchOfferedFile.mockImplementation(
      (_me: string, file: { track_id: string }) => new Promise<void>((r, j) => ((finish[file.track_id] = r), (fail[file.track_id] = j))),
    );
    mount(luna);
    await userEvent.dblClick(djButton("DJ Luna"));
    await userEvent.dblClick(await screen.findByText("luna 0"));
    const [uno, dos] = await screen.findAllByTitle("Doble clic para descargar");
    await userEvent.click(within(uno).getByRole("button", { name: "DOWNLOAD" }));
    await userEvent.click(within(dos).getByRole("button", { name: "DOWNLOAD" }));
    await act(async () => finish.t0());
    expect(within(uno).getByRole("button", { name: "✓ DESCARGADO" })).toBeTruthy();
    expect((within(dos).getByRole("button", { name: "Conectando…" }) as HTMLButtonElement).disabled).toBe(true);
    // A request that waits for its owner says so on its own button.
    await act(async () => fail.t1(new Error("Solicitud enviada al DJ emisor. El archivo se preparará automáticamente cuando esté conectado.")));
    expect(within(dos).getByRole("button", { name: "EN ESPERA" })).toBeTruthy();
  });

  it("shows the member's own files as local, never fetchable", async () => {
    rpc = (name) => {
      if (name === "get_shared_folder_roots_page") return roots("me", 1);
      if (name === "get_shared_directory_files") return [{ track_id: "m1", sender_id: "me", file_name: "Mío.flac", genre: "Salsa", bytes: 10 }];
      return [];
    };
    mount();
    await userEvent.dblClick(djButton("DJ Yo · Tú"));
    await userEvent.dblClick(await screen.findByText("me 0"));
    const row = await screen.findByTitle("Archivo local");
    expect((within(row).getByRole("button", { name: "Archivo local" }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.dblClick(row);
    expect(fetchOfferedFile).not.toHaveBeenCalled();
  });

  it("says the 1,000-file rule before the member tries, and a refusal beside the button pressed", async () => {
    fakeBridge({ "plugin:dialog|accept": null, p2p_count_media_files: 12 });
    mount();
    const upload = screen.getByRole("button", { name: "＋ Autorizar carpeta" }).closest(".routing-line") as HTMLElement;
    expect(within(upload).getByText("Cada carpeta autorizada debe contener más de 1000 archivos de audio o video compatibles.")).toBeTruthy();
    const user = userEvent.setup();
    await user.click(within(upload).getByRole("button", { name: "＋ Autorizar carpeta" }));
    const dialog = await screen.findByRole("dialog", { name: "Autorizar carpeta con tu música de DJ (más de 1000 archivos compatibles)" });
    await user.type(within(dialog).getByLabelText("Ruta de la carpeta"), "/música/pocas");
    await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
    expect(
      await within(upload).findByText("La carpeta debe contener más de 1000 archivos de audio o video compatibles. Encontrados: 12."),
    ).toBeTruthy();
    // Not in the page's header, far from the button.
    expect(document.querySelector(".section-head .notice")).toBeNull();
  });

  it("shows the authorised folders, the sync meter and follows the download folder", async () => {
    localStorage.setItem("djt-download-root", "/descargas");
    localStorage.setItem("djt-library-sync-progress:me", JSON.stringify({ active: true, percent: 40, processed: 400, total: 1000, phase: "syncing" }));
    mount();
    expect(screen.getByText("/descargas")).toBeTruthy();
    expect(await screen.findByText("1 autorizadas")).toBeTruthy();
    expect(screen.getByText("40%")).toBeTruthy();
    expect(screen.getByText("400 / 1000 archivos")).toBeTruthy();
    expect(screen.getByText(/1[.,\s]?234 archivos encontrados · 1[.,\s]?200 listos · oculta por el administrador protegido/)).toBeTruthy();
    expect(screen.getByText("Sincronizada")).toBeTruthy();
    act(() => void window.dispatchEvent(new CustomEvent("djt-library-index-progress", { detail: { userId: "me", processed: 50, discovered: 200, total: 0 } })));
    await waitFor(() => expect(screen.getByText("25%")).toBeTruthy());
    act(() => void window.dispatchEvent(new CustomEvent("djt-download-root-changed", { detail: { userId: "me", path: "/nuevas" } })));
    expect(screen.getByText("/nuevas")).toBeTruthy();
  });
});
