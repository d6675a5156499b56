import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deliver, useTransport } from "../foundation/bridge";
import type { Profile } from "../foundation/profile";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import { useCompletedBadge } from "./hooks";
import { tableCloud } from "../testing/tables";
import type { TransferProgress } from "./core";
import { TransfersScreen } from "./TransfersScreen";
import { shownProgress, type ViewRow } from "./view";

const ME = "me";
const track = (bytes: number | null, title: string | null = "Tema") => ({ id: "t", owner_id: "a", file_name: "tema.mp3", title, bytes });
const row = (id: string, status: string, extra: Partial<ViewRow> = {}): ViewRow =>
  ({ id, track_id: "t", sender_id: "a", receiver_id: ME, status, requested_at: "2026-05-01T10:00:00Z", received_bytes: 0, tracks: track(1000), ...extra }) as ViewRow;
const progress = (transferId: string, phase: TransferProgress["phase"], receivedBytes: number, totalBytes: number | null): TransferProgress => ({
  transferId, phase, receivedBytes, totalBytes, waiting: 0, active: 1,
});

describe("shown progress of a row", () => {
  it.each([
    ["live bytes over the live total", row("r", "downloading"), progress("r", "downloading", 250, 500), 250, 500, 50],
    ["the track's size when the core has not announced one", row("r", "downloading"), progress("r", "downloading", 333, null), 333, 1000, 33],
    ["a live 0 over the row's bytes", row("r", "downloading", { received_bytes: 900 }), progress("r", "queued", 0, 0), 0, 1000, 0],
    ["the row alone", row("r", "completed", { received_bytes: 1000 }), undefined, 1000, 1000, 100],
    ["no known size", row("r", "downloading", { received_bytes: 77, tracks: track(null) }), undefined, 77, 0, 0],
    ["never above 100", row("r", "completed", { received_bytes: 1500 }), undefined, 1500, 1000, 100],
  ])("%s", (_, r, live, received, total, percent) => {
    expect(shownProgress(r, live ? { r: live } : {})).toEqual({ received, total, percent });
  });
});

const profiles = [{ id: "a", artist_name: "DJ Sol" }, { id: "b", artist_name: "DJ Mar" }] as Profile[];

function mount(rows: ViewRow[], credit: unknown = [{ unlimited: false, available_credits: 1234, shared_tracks: 10, used_credits: 3, reserved_credits: 2 }]) {
  const cancels: string[] = [];
  fakeBridge({ p2p_cancel_download: (args: { transferId: string }) => (cancels.push(args.transferId), true) });
  const cloud = tableCloud({ transfers: rows }, { get_my_download_credit: () => ({ data: credit }) });
  const onPlay = vi.fn();
  render(<TransfersScreen userId={ME} profiles={profiles} onPlay={onPlay} />);
  return { cloud, cancels, onPlay, rows };
}

const event = (payload: TransferProgress) =>
  act(async () => {
    deliver(JSON.stringify({ event: "djt-transfer-progress", payload }));
    await new Promise((resolve) => setTimeout(resolve, 150));
  });
const lines = () => screen.queryAllByRole("row").slice(1);

afterEach(() => {
  cleanup();
  useTransport(null);
});

describe("the Transfers view", () => {
  it("shows the credit, the waiting pill and both sides with their counts", async () => {
    mount([
      row("w", "waiting", { error_message: "DJ emisor desconectado. Continuará automáticamente cuando vuelva." }),
      row("q", "queued"),
      row("c", "completed", { received_bytes: 1000 }),
      row("u", "queued", { sender_id: ME, receiver_id: "b" }),
    ]);
    await screen.findByText("1234 disponibles");
    expect(screen.getByText("10 archivos originales · 3 usados · 2 reservados")).toBeTruthy();
    expect(screen.getByText("2/20 esperando")).toBeTruthy();
    expect(screen.getByRole("button", { name: "↓ Downloads 3" }).className).toBe("active");
    expect(screen.getByText("En espera — el otro DJ está desconectado")).toBeTruthy();
    expect(lines()).toHaveLength(3);

    await userEvent.setup().click(screen.getByRole("button", { name: "↑ Uploads 1" }));
    expect(lines()).toHaveLength(1);
    expect(within(lines()[0]).getByText("DJ Mar")).toBeTruthy();
    expect(within(lines()[0]).queryAllByRole("button")).toEqual([]); // uploads offer neither action
  });

  it("filters by the phase the core reports, not the row's", async () => {
    mount([row("d", "downloading"), row("q", "queued")]);
    await waitFor(() => expect(lines()).toHaveLength(2));
    await event(progress("d", "verifying", 900, 1000));
    await userEvent.setup().click(screen.getByRole("button", { name: "Activos" }));
    expect(lines()).toHaveLength(1);
    expect(within(lines()[0]).getByText("verifying")).toBeTruthy();
    expect(within(lines()[0]).getByText("90%")).toBeTruthy();
    await userEvent.setup().click(screen.getByRole("button", { name: "Fallidos" }));
    expect(lines()).toHaveLength(0);
    expect(screen.getByText("Archivo")).toBeTruthy(); // the head row stays
  });

  it("cancels at once, keeping the bar where it stopped, and records the cancel", async () => {
    const { rows, cancels } = mount([row("d", "downloading")]);
    await waitFor(() => expect(lines()).toHaveLength(1));
    await event(progress("d", "downloading", 400, 1000));
    await userEvent.setup().click(screen.getByRole("button", { name: "Cancelar" }));
    expect(within(lines()[0]).getByText("cancelled")).toBeTruthy();
    expect(within(lines()[0]).getByText("40%")).toBeTruthy();
    await event(progress("d", "cancelled", 0, null)); // the core's own cancel event
    expect(within(lines()[0]).getByText("40%")).toBeTruthy();
    expect(cancels).toEqual(["d"]);
    expect(rows[0]).toMatchObject({ status: "cancelled", error_message: "Descarga cancelada por el usuario." });
    expect(screen.queryByRole("button", { name: "Cancelar" })).toBeNull();
  });

  it("leaves a download that completed meanwhile completed", async () => {
    const { rows } = mount([row("d", "downloading")]);
    await waitFor(() => expect(lines()).toHaveLength(1));
    rows[0].status = "completed"; // the fetch finished; the view has not reloaded yet
    await userEvent.setup().click(screen.getByRole("button", { name: "Cancelar" }));
    await waitFor(() => expect(within(lines()[0]).getByText("completed")).toBeTruthy());
    expect(rows[0]).toMatchObject({ status: "completed" });
    expect(rows[0].error_message).toBeUndefined();
  });

  it("plays a completed download", async () => {
    const { onPlay } = mount([row("c", "completed", { received_bytes: 1000 })]);
    await userEvent.setup().click(await screen.findByRole("button", { name: "Reproducir Tema" }));
    expect(onPlay).toHaveBeenCalledWith(expect.objectContaining({ file_name: "tema.mp3" }));
  });

  it("shows the empty panel of each side", async () => {
    mount([], null);
    expect(await screen.findByText("No hay descargas en la cola")).toBeTruthy();
    await userEvent.setup().click(screen.getByRole("button", { name: "↑ Uploads 0" }));
    expect(screen.getByText("Aquí aparecerán los archivos solicitados por otros DJs.")).toBeTruthy();
  });

  it("drops a read that answers after a newer one", async () => {
    fakeBridge({});
    const pending: Array<(rows: ViewRow[]) => void> = [];
    const cloud = fakeCloud((table) =>
      table === "transfers"
        ? new Promise((resolve) => pending.push((rows) => resolve({ data: rows, error: null })))
        : { data: [], error: null },
    );
    render(<TransfersScreen userId={ME} profiles={profiles} onPlay={vi.fn()} />);
    await waitFor(() => expect(pending).toHaveLength(1));
    act(() => cloud.notify(`transfers-${ME}`));
    await waitFor(() => expect(pending).toHaveLength(2));
    await act(async () => pending[1]([row("nueva", "queued")]));
    await act(async () => pending[0]([row("vieja", "queued"), row("otra", "queued")]));
    expect(lines()).toHaveLength(1);
  });
});

describe("the completed-download badge", () => {
  it("is cleared on the window when the member leaves the shell", async () => {
    const sent = fakeBridge({ set_transfer_badge: null });
    let status = "downloading";
    const cloud = fakeCloud((table) => (table === "transfers" ? { data: [{ id: "d", status }], error: null } : { data: [], error: null }));
    function Shell() {
      useCompletedBadge(ME, false);
      return null;
    }
    const { unmount } = render(<Shell />);
    const badges = () => sent.filter((m) => m.cmd === "set_transfer_badge").map((m) => m.args.count);
    await waitFor(() => expect(badges()).toEqual([0]));
    status = "completed";
    act(() => cloud.notify(`completed-badge-${ME}`));
    await waitFor(() => expect(badges()).toEqual([0, 1]));
    unmount();
    await waitFor(() => expect(badges()).toEqual([0, 1, 0]));
  });
});
