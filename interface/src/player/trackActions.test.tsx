import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deliver, useTransport } from "../foundation/bridge";
import type { TrackRef } from "../foundation/shell/screens";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import { PlayerDock } from "./PlayerDock";
import { DOWNLOAD_QUEUED, WAITING_REQUEST, downloadingText, joinLocalPath, preparingText, useTrackActions } from "./useTrackActions";

const fetchOfferedFile = vi.fn();
vi.mock("../transfers/operations", async (original) => ({
  ...(await original<typeof import("../transfers/operations")>()),
  fetchOfferedFile: (...args: unknown[]) => fetchOfferedFile(...args),
}));

type Tables = Record<string, (chain: unknown[][]) => { data: unknown; error: unknown }>;
let tables: Tables;
let sent: Array<{ cmd: string; args: Record<string, unknown> }>;
let play: ReturnType<typeof vi.fn<() => Promise<void>>>;
const showTransfers = vi.fn();

function Harness({ tracks }: { tracks: TrackRef[] }) {
  const actions = useTrackActions("me", showTransfers);
  return (
    <>
      {tracks.map((t) => (
        <span key={String(t.id)}>
          <button onClick={() => actions.onPlay(t)}>play {String(t.id)}</button>
          <button onClick={() => actions.onDownload(t)}>download {String(t.id)}</button>
        </span>
      ))}
      <PlayerDock selection={actions.selection} externalError={actions.externalError} externalNotice={actions.externalNotice} />
    </>
  );
}

const eq = (chain: unknown[][], column: string) => chain.find((c) => c[0] === "eq" && c[1] === column)?.[2];
const audio = () => document.querySelector("audio")!;
const line = () => document.querySelector(".player-line")!.textContent;

beforeEach(() => {
  localStorage.clear();
  fetchOfferedFile.mockReset();
  showTransfers.mockReset();
  tables = {};
  sent = fakeBridge({
    p2p_start: {},
    p2p_configure_paths: null,
    p2p_validate_audio_path: (args: { path: string }) => args.path,
  });
  fakeCloud((table, chain) => (tables[table] ? tables[table](chain) : { data: null, error: null }));
  play = vi.fn<() => Promise<void>>(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useTransport(null);
});

describe("joining a folder and a relative path", () => {
  it.each([
    ["/música/club", "a/b.mp3", "/música/club/a/b.mp3"],
    ["/música/club/", "b.mp3", "/música/club/b.mp3"],
    ["C:\\música\\", "b.mp3", "C:\\música/b.mp3"],
    ["/m//\\", "b.mp3", "/m/b.mp3"],
  ])("%s + %s gives %s", (folder, relative, joined) => expect(joinLocalPath(folder, relative)).toBe(joined));
});

describe("play", () => {
  it("plays the member's own file from its folder, through the folders the core was given", async () => {
    localStorage.setItem("djt-download-root", "/descargas");
    tables.music_folders = (chain) =>
      eq(chain, "id") === "f1"
        ? { data: { local_path: "/música/club/" }, error: null }
        : { data: [{ local_path: "/música/club/" }, { local_path: "/música/club/" }], error: null };
    render(<Harness tracks={[{ id: "t1", owner_id: "me", folder_id: "f1", source_relative_path: "Salsa/Tema.mp3", title: "Tema", artist: "Luna" }]} />);
    await userEvent.click(screen.getByText("play t1"));
    await waitFor(() => expect(audio().getAttribute("src")).toContain("/asset/m%C3%BAsica/club/Salsa/Tema.mp3"));
    expect(sent.map((s) => s.cmd)).toEqual(["p2p_start", "p2p_configure_paths", "p2p_validate_audio_path"]);
    expect(sent[1].args).toEqual({ authorizedRoots: ["/música/club/", "/descargas"], downloadRoot: "/descargas" });
    expect(sent[2].args).toEqual({ path: "/música/club/Salsa/Tema.mp3" });
    expect(await screen.findByRole("button", { name: "Pausar" })).toBeTruthy();
    expect(screen.getByText("Tema")).toBeTruthy();
    expect(line()).toBe("Luna");
    expect(audio().volume).toBe(0.8);
  });

  it.each([
    ["without a relative path", { folder_id: "f1" }, { data: { local_path: "/m" }, error: null }, "No se encontró la ruta local de esta canción."],
    ["whose folder is gone", { folder_id: "f1", source_relative_path: "a.mp3" }, { data: null, error: null }, "La carpeta original ya no está disponible."],
  ])("an own track %s shows why in the dock", async (_why, fields, folder, shown) => {
    tables.music_folders = () => folder;
    render(<Harness tracks={[{ id: "t1", owner_id: "me", ...fields }]} />);
    await userEvent.click(screen.getByText("play t1"));
    await waitFor(() => expect(line()).toBe(shown));
    expect(audio().getAttribute("src")).toBeNull();
  });

  it("plays an own copy of the same content without any transfer", async () => {
    tables.tracks = (chain) =>
      eq(chain, "blake3") === "h1" && eq(chain, "owner_id") === "me"
        ? { data: { id: "mine", owner_id: "me", folder_id: "f2", source_relative_path: "copia.mp3", title: "Mi copia" }, error: null }
        : { data: null, error: null };
    tables.music_folders = (chain) => (eq(chain, "id") === "f2" ? { data: { local_path: "/mías" }, error: null } : { data: [], error: null });
    render(<Harness tracks={[{ id: "t9", owner_id: "luna", blake3: "h1" }]} />);
    await userEvent.click(screen.getByText("play t9"));
    await waitFor(() => expect(audio().getAttribute("src")).toContain("/asset/m%C3%ADas/copia.mp3"));
    expect(screen.getByText("Mi copia")).toBeTruthy();
    expect(fetchOfferedFile).not.toHaveBeenCalled();
  });

  it("says the DJ is away when there is no offer", async () => {
    render(<Harness tracks={[{ id: "t9", owner_id: "luna" }]} />);
    await userEvent.click(screen.getByText("play t9"));
    await waitFor(() => expect(line()).toBe("El DJ no está conectado. La reproducción quedará disponible cuando vuelva."));
  });

  it("asks an online owner for the file, says it is preparing, and plays it once offered", async () => {
    localStorage.setItem("djt-download-root", "/descargas");
    let offerReads = 0;
    const offer = { id: "o1", owner_id: "luna", p2p_ticket: "tk", tracks: { id: "t9", blake3: "h" } };
    tables.dj_presence = () => ({ data: { user_id: "luna" }, error: null });
    tables.file_offers = () => ({ data: ++offerReads > 1 ? offer : null, error: null });
    tables.music_folders = () => ({ data: [{ id: "f9", local_path: "/descargas", enabled: true }], error: null });
    tables["rpc:enqueue_transfer"] = () => ({ data: [{ id: "tr1", status: "queued" }], error: null });
    let finish!: (file: { path: string }) => void;
    fetchOfferedFile.mockImplementation(() => new Promise((r) => (finish = r)));
    const track = { id: "t9", owner_id: "luna", title: "Tema" };
    render(<Harness tracks={[track]} />);
    await userEvent.click(screen.getByText("play t9"));
    await waitFor(() => expect(line()).toBe(preparingText(track)));
    await waitFor(() => expect(fetchOfferedFile).toHaveBeenCalled(), { timeout: 4000 });
    expect(fetchOfferedFile.mock.calls[0][2]).toMatchObject({ id: "tr1" });
    await act(async () => finish({ path: "/descargas/Tema.mp3" }));
    await waitFor(() => expect(audio().getAttribute("src")).toContain("Tema.mp3"));
    expect(line()).not.toBe(preparingText(track));
  });

  it("plays only the second of two quick requests, and the first's failure never shows", async () => {
    let fail!: (e: Error) => void;
    tables.file_offers = () => ({ data: { id: "o1", owner_id: "luna", p2p_ticket: "tk", tracks: { id: "t9", blake3: "h" } }, error: null });
    tables.music_folders = (chain) => (eq(chain, "id") === "f1" ? { data: { local_path: "/m" }, error: null } : { data: [], error: null });
    fetchOfferedFile.mockImplementation(() => new Promise((_r, reject) => (fail = reject)));
    render(<Harness tracks={[{ id: "t9", owner_id: "luna" }, { id: "t1", owner_id: "me", folder_id: "f1", source_relative_path: "b.mp3" }]} />);
    await userEvent.click(screen.getByText("play t9"));
    await waitFor(() => expect(fetchOfferedFile).toHaveBeenCalledWith("me", expect.objectContaining({ offer_id: "o1", p2p_ticket: "tk", sender_id: "luna" }), null));
    await userEvent.click(screen.getByText("play t1"));
    await waitFor(() => expect(audio().getAttribute("src")).toContain("/asset/m/b.mp3"));
    await act(async () => fail(new Error("transfer failed")));
    expect(line()).toBe("Pulsa ▶ para reproducir una canción");
  });
});

describe("download", () => {
  it("does nothing for the member's own track", async () => {
    render(<Harness tracks={[{ id: "t1", owner_id: "me" }]} />);
    await userEvent.click(screen.getByText("download t1"));
    expect(showTransfers).not.toHaveBeenCalled();
  });

  it("without an offer makes the download folder ready, queues a waiting request, shows the transfers and says so in the dock", async () => {
    localStorage.setItem("djt-download-root", "/descargas");
    tables.music_folders = () => ({ data: [{ id: "f9", local_path: "/descargas", enabled: true }], error: null });
    const updates: unknown[][][] = [];
    tables["rpc:enqueue_transfer"] = () => ({ data: [{ id: "tr1", status: "queued" }], error: null });
    tables.transfers = (chain) => (updates.push(chain), { data: null, error: null });
    render(<Harness tracks={[{ id: "t9", owner_id: "luna", file_name: "x.mp3" }]} />);
    await userEvent.click(screen.getByText("download t9"));
    expect(showTransfers).toHaveBeenCalled();
    await waitFor(() => expect(line()).toBe(DOWNLOAD_QUEUED));
    const update = updates[0].find((c) => c[0] === "update")![1] as Record<string, unknown>;
    expect(update).toMatchObject({ status: "waiting", error_message: WAITING_REQUEST });
    expect(eq(updates[0], "id")).toBe("tr1");
    // The resumer fetches later without asking: the folder is known to the core before the request.
    expect(sent.find((m) => m.cmd === "p2p_configure_paths")?.args).toEqual({ authorizedRoots: ["/descargas"], downloadRoot: "/descargas" });
    // Another transfer's completion leaves the message; this one's clears it.
    const done = (transferId: string) =>
      act(() => void deliver(JSON.stringify({ event: "djt-transfer-progress", payload: { transferId, phase: "completed", receivedBytes: 1, totalBytes: 1 } })));
    done("other");
    expect(line()).toBe(DOWNLOAD_QUEUED);
    done("tr1");
    expect(line()).not.toBe(DOWNLOAD_QUEUED);
  });

  it("with an offer says it is downloading until the file is in", async () => {
    tables.file_offers = () => ({ data: { id: "o1", owner_id: "luna", p2p_ticket: "tk", tracks: { id: "t9" } }, error: null });
    let finish!: () => void;
    fetchOfferedFile.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    const track = { id: "t9", owner_id: "luna", file_name: "x.mp3" };
    render(<Harness tracks={[track]} />);
    await userEvent.click(screen.getByText("download t9"));
    await waitFor(() => expect(line()).toBe(downloadingText(track)));
    // News of progress, not a failure.
    expect(document.querySelector(".player-line")!.className).toContain("player-notice");
    await act(async () => finish());
    expect(line()).toBe("Pulsa ▶ para reproducir una canción");
  });

  it("with an offer hands it to the fetch and shows its failure", async () => {
    tables.file_offers = () => ({ data: { id: "o1", owner_id: "luna", tracks: { id: "t9" } }, error: null });
    fetchOfferedFile.mockRejectedValue(new Error("En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva."));
    render(<Harness tracks={[{ id: "t9", owner_id: "luna" }]} />);
    await userEvent.click(screen.getByText("download t9"));
    await waitFor(() => expect(line()).toBe("En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva."));
    expect(document.querySelector(".player-line")!.className).toContain("player-error");
  });
});

describe("player dock", () => {
  const selection = { track: { id: "t1", file_name: "a.wav" }, path: "/m/a.wav", playbackId: 1 };

  it("starts empty with its controls disabled", () => {
    render(<PlayerDock selection={null} externalError="" />);
    expect(screen.getByText("Ninguna canción seleccionada")).toBeTruthy();
    expect(line()).toBe("Pulsa ▶ para reproducir una canción");
    expect((screen.getByRole("button", { name: "Reproducir" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByLabelText("Posición") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Anterior" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("00:00 / 00:00")).toBeTruthy();
  });

  it("a file the web view cannot open leaves the dock paused with the Part's text", async () => {
    play.mockImplementation(() => Promise.reject(new DOMException("no", "NotSupportedError")));
    render(<PlayerDock selection={selection} externalError="" />);
    await waitFor(() => expect(line()).toBe("No se pudo abrir este formato de audio."));
    expect(screen.getByRole("button", { name: "Reproducir" })).toBeTruthy();
    expect(document.querySelector(".player-cover")!.textContent).toBe("▶");
  });

  it("moves with the media element's time, seeks with the slider and shows a media error", async () => {
    render(<PlayerDock selection={selection} externalError="" />);
    await screen.findByRole("button", { name: "Pausar" });
    Object.defineProperty(audio(), "duration", { configurable: true, value: 125.5 });
    fireEvent.loadedMetadata(audio());
    audio().currentTime = 61.9;
    fireEvent.timeUpdate(audio());
    expect(screen.getByText("01:01 / 02:05")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Posición"), { target: { value: "100" } });
    expect(audio().currentTime).toBe(100);
    fireEvent.change(screen.getByLabelText("Volumen"), { target: { value: "0.35" } });
    expect(audio().volume).toBeCloseTo(0.35);
    fireEvent.error(audio());
    expect(line()).toBe("Archivo no disponible en la carpeta mapeada.");
    expect(screen.getByRole("button", { name: "Reproducir" })).toBeTruthy();
  });

  it("puts the external error above everything else", () => {
    render(<PlayerDock selection={selection} externalError="Descarga añadida a la espera." />);
    expect(line()).toBe("Descarga añadida a la espera.");
  });
});
