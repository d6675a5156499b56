import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge } from "../testing/fakes";
import { tableCloud, type Procedures } from "../testing/tables";
import type { SharedFileEntry } from "./entry";
import {
  ALREADY_ACTIVE_MAX_WAIT_MS,
  ALREADY_ACTIVE_RETRY_MS,
  WAITING_REQUEST,
  abandonTransferWaits,
  fetchOfferedFile,
  isMemberConnected,
  queueTransferRequest,
} from "./operations";

const ME = "b-member";
const OWNER = "a-member";
const HASH = "a".repeat(52);
const entry: SharedFileEntry = {
  folder_id: "fa",
  folder_name: "",
  subfolder_path: "",
  track_id: "t-1",
  file_name: "Tema.mp3",
  title: "Tema",
  artist: "A",
  version: null,
  genre: null,
  bpm: null,
  musical_key: null,
  audio_format: "MP3",
  bytes: 1000,
  blake3: HASH,
  offer_id: "o-1",
  p2p_ticket: "ticket-a",
  sender_id: OWNER,
  last_seen_at: null,
};
const recent = () => new Date(Date.now() - 10_000).toISOString();
const downloaded = { path: "/dl/aaaaaaaaaaaa-Tema.mp3", bytes: 1000, sha256: "f".repeat(64), blake3: HASH };

function world(extra: Partial<Record<string, Record<string, unknown>[]>> = {}, procedures: Procedures = {}) {
  const tables: Record<string, Record<string, unknown>[]> = {
    music_folders: [{ id: "fb", owner_id: ME, local_path: "/dl", enabled: true }],
    dj_presence: [{ user_id: OWNER, last_seen_at: recent() }],
    transfers: [],
    tracks: [],
    file_offers: [],
    ...extra,
  };
  const registered: Record<string, unknown>[] = [];
  const cloud = tableCloud(tables, {
    register_downloaded_track: (args) => {
      registered.push(args);
      return { data: "own-track" };
    },
    ...procedures,
  });
  return { tables, registered, cloud };
}

function core(download: (args: Record<string, unknown>) => unknown = () => downloaded) {
  return fakeBridge({
    p2p_start: { endpointId: "e".repeat(64) },
    p2p_configure_paths: null,
    p2p_load_library_manifest: [],
    p2p_save_library_manifest: null,
    p2p_download_file: download,
    p2p_share_file: { ticket: "ticket-b", fileName: "aaaaaaaaaaaa-Tema.mp3", bytes: 1000, blake3: HASH },
  });
}

beforeEach(() => localStorage.setItem("djt-download-root", "/dl"));
afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe("queueTransferRequest", () => {
  it("answers the cloud's request, the first one of a list", async () => {
    world({}, { enqueue_transfer: () => ({ data: [{ id: "r-1", status: "queued" }] }) });
    expect((await queueTransferRequest(ME, entry)).id).toBe("r-1");
  });

  it.each([
    ["a missing procedure", { error: { code: "PGRST202", message: "not found" } }],
    ["an error naming the procedure", { error: { message: "function public.enqueue_transfer does not exist" } }],
    ["no answer", { data: null }],
  ])("falls back to the newest open request on %s", async (_, answer) => {
    const { tables } = world(
      {
        transfers: [
          { id: "old", track_id: "t-1", sender_id: OWNER, receiver_id: ME, status: "waiting", requested_at: "2026-01-01" },
          { id: "new", track_id: "t-1", sender_id: OWNER, receiver_id: ME, status: "queued", requested_at: "2026-02-01" },
          { id: "done", track_id: "t-1", sender_id: OWNER, receiver_id: ME, status: "completed", requested_at: "2026-03-01" },
        ],
      },
      { enqueue_transfer: () => answer },
    );
    expect((await queueTransferRequest(ME, entry)).id).toBe("new");
    expect(tables.transfers).toHaveLength(3);
  });

  it("inserts a queued request when the fallback finds none open", async () => {
    const { tables } = world({}, {});
    const row = await queueTransferRequest(ME, entry);
    expect(row).toMatchObject({ track_id: "t-1", sender_id: OWNER, receiver_id: ME, status: "queued" });
    expect(tables.transfers).toHaveLength(1);
  });

  it("fails with any other cloud error, such as the credit rule", async () => {
    const refusal = { code: "42501", message: "No te quedan créditos de descarga." };
    world({}, { enqueue_transfer: () => ({ error: refusal }) });
    await expect(queueTransferRequest(ME, entry)).rejects.toEqual(refusal);
  });
});

describe("isMemberConnected", () => {
  it("counts only a heartbeat inside the presence window", async () => {
    world({
      dj_presence: [
        { user_id: "fresh", last_seen_at: recent() },
        { user_id: "stale", last_seen_at: new Date(Date.now() - 181_000).toISOString() },
      ],
    });
    expect(await isMemberConnected("fresh")).toBe(true);
    expect(await isMemberConnected("stale")).toBe(false);
    expect(await isMemberConnected("nobody")).toBe(false);
  });
});

describe("fetchOfferedFile", () => {
  const request = () => ({ id: "r-1", track_id: "t-1", sender_id: OWNER, receiver_id: ME, status: "queued" as const, retry_count: 2 });

  it("downloads, records completion, registers the copy and offers it in turn", async () => {
    const { tables, registered } = world({ transfers: [request()] });
    const sent = core();
    expect(await fetchOfferedFile(ME, entry, request(), false)).toEqual(downloaded);
    expect(sent.find((m) => m.cmd === "p2p_download_file")?.args).toEqual({
      transferId: "r-1",
      ticket: "ticket-a",
      fileName: "Tema.mp3",
    });
    expect(tables.transfers[0]).toMatchObject({ status: "completed", received_bytes: 1000, error_message: null });
    expect(tables.transfers[0].last_attempt_at).toBeTruthy();
    expect(registered).toEqual([
      {
        target_transfer: "r-1",
        target_folder: "fb",
        downloaded_name: "aaaaaaaaaaaa-Tema.mp3",
        downloaded_bytes: 1000,
        downloaded_blake3: HASH,
      },
    ]);
    expect(tables.file_offers).toEqual([
      expect.objectContaining({ track_id: "own-track", owner_id: ME, p2p_ticket: "ticket-b", available: true }),
    ]);
  });

  it("offers an own track with the same hash instead of registering another", async () => {
    const { tables, registered } = world({
      transfers: [request()],
      tracks: [{ id: "mine", owner_id: ME, blake3: HASH }],
      file_offers: [{ id: "o-old", track_id: "mine", owner_id: ME, p2p_ticket: "stale", available: false }],
    });
    core();
    await fetchOfferedFile(ME, entry, request(), false);
    expect(registered).toEqual([]);
    expect(tables.file_offers).toEqual([expect.objectContaining({ id: "o-old", p2p_ticket: "ticket-b", available: true })]);
  });

  it("queues a request when none is given", async () => {
    const { tables } = world({}, { enqueue_transfer: () => ({ data: request() }) });
    tables.transfers.push(request());
    core();
    await fetchOfferedFile(ME, entry, undefined, false);
    expect(tables.transfers[0].status).toBe("completed");
  });

  it("leaves the request waiting while the owner is offline", async () => {
    const { tables } = world({ transfers: [request()], dj_presence: [] });
    const sent = core();
    await expect(fetchOfferedFile(ME, entry, request(), false)).rejects.toThrow(
      "En espera. El DJ emisor está desconectado; continuará automáticamente cuando vuelva.",
    );
    expect(tables.transfers[0]).toMatchObject({
      status: "waiting",
      error_message: "DJ emisor desconectado. Continuará automáticamente cuando vuelva.",
    });
    expect(sent.some((m) => m.cmd === "p2p_download_file")).toBe(false);
  });

  it("refuses without a download folder and leaves the row alone", async () => {
    localStorage.clear();
    const { tables } = world({ transfers: [request()] });
    core();
    await expect(fetchOfferedFile(ME, entry, request(), false)).rejects.toThrow(
      "Debes seleccionar una carpeta de DOWNLOAD antes de descargar.",
    );
    expect(tables.transfers[0].status).toBe("queued");
  });

  it.each([
    [
      "a hash other than the offer's",
      () => ({ ...downloaded, blake3: "b".repeat(52) }),
      "La verificación BLAKE3 del archivo descargado no coincide.",
    ],
    ["a failed transfer", () => new Error("connection lost"), "connection lost"],
  ])("puts the request back to waiting after %s, counting the attempt, registering and offering nothing", async (_, download, wording) => {
    const { tables, registered } = world({ transfers: [request()] });
    const sent = core(download);
    await expect(fetchOfferedFile(ME, entry, request(), false)).rejects.toThrow(
      `En espera. La descarga continuará cuando ambos DJs estén conectados. ${wording}`,
    );
    expect(tables.transfers[0]).toMatchObject({ status: "waiting", error_message: wording, retry_count: 3 });
    expect(registered).toEqual([]);
    expect(tables.tracks).toEqual([]);
    expect(tables.file_offers).toEqual([]);
    expect(sent.some((m) => m.cmd === "p2p_share_file")).toBe(false);
  });

  it("records a cancelled download as cancelled", async () => {
    const { tables } = world({ transfers: [request()] });
    core(() => new Error("transfer cancelled"));
    await expect(fetchOfferedFile(ME, entry, request(), false)).rejects.toThrow("Descarga cancelada.");
    expect(tables.transfers[0]).toMatchObject({ status: "cancelled", error_message: "Descarga cancelada por el usuario." });
  });

  it("does not start an attempt on a request cancelled since it was read", async () => {
    const { tables } = world({ transfers: [{ ...request(), status: "cancelled" }] });
    const sent = core();
    await expect(fetchOfferedFile(ME, entry, request(), false)).rejects.toThrow("La solicitud de descarga ya no está abierta.");
    expect(tables.transfers[0].status).toBe("cancelled");
    expect(sent.some((m) => m.cmd === "p2p_download_file")).toBe(false);
  });

  it("joins a fetch of the same request already running in this page", async () => {
    world({ transfers: [request()] });
    const sent = core();
    const both = await Promise.all([
      fetchOfferedFile(ME, entry, request(), false),
      fetchOfferedFile(ME, entry, request(), false),
    ]);
    expect(both).toEqual([downloaded, downloaded]);
    expect(sent.filter((m) => m.cmd === "p2p_download_file")).toHaveLength(1);
  });

  it("a file with no offer yet waits for the owner's offer: no empty ticket reaches the core, no attempt is spent", async () => {
    const { tables } = world({ transfers: [request()] });
    const sent = core();
    await expect(fetchOfferedFile(ME, { ...entry, p2p_ticket: "" }, request(), false)).rejects.toThrow(WAITING_REQUEST);
    expect(tables.transfers[0]).toMatchObject({ status: "waiting", error_message: WAITING_REQUEST, retry_count: 2 });
    expect(sent.some((m) => m.cmd === "p2p_download_file")).toBe(false);
  });

  it.each([
    ["the member signs out", () => abandonTransferWaits(), ALREADY_ACTIVE_RETRY_MS],
    ["the wait runs past its bound", () => undefined, ALREADY_ACTIVE_MAX_WAIT_MS + ALREADY_ACTIVE_RETRY_MS],
  ])("stops waiting for another page's download when %s", async (_, act, waited) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "Date"] });
    world({ transfers: [request()] });
    let calls = 0;
    core(() => (++calls, new Error("transfer is already active")));
    const fetching = fetchOfferedFile(ME, entry, request(), false);
    const outcome = expect(fetching).rejects.toThrow(/^En espera\./);
    await vi.waitFor(() => expect(calls).toBe(1));
    act();
    await vi.advanceTimersByTimeAsync(waited);
    await outcome;
    const after = calls;
    await vi.advanceTimersByTimeAsync(10 * ALREADY_ACTIVE_RETRY_MS);
    expect(calls).toBe(after);
  });

  it("waits out a download the core still runs for a page that has gone, then registers it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const { tables, registered } = world({ transfers: [request()] });
    let calls = 0;
    core(() => (++calls === 1 ? new Error("transfer is already active") : downloaded));
    const fetching = fetchOfferedFile(ME, entry, request(), false);
    await vi.advanceTimersByTimeAsync(ALREADY_ACTIVE_RETRY_MS);
    await expect(fetching).resolves.toEqual(downloaded);
    expect(calls).toBe(2);
    expect(tables.transfers[0].status).toBe("completed");
    expect(registered).toHaveLength(1);
  });
});
