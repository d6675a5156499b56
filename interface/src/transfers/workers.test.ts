import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeBridge } from "../testing/fakes";
import { tableCloud } from "../testing/tables";
import type { TransferProgress } from "./core";
import { createBadgeCounter, createDownloadResumer, createOfferResponder, createProgressRecorder } from "./workers";

const ME = "me";
const HASH = "a".repeat(52);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const progress = (phase: TransferProgress["phase"], receivedBytes = 10): TransferProgress => ({
  transferId: "r-1",
  phase,
  receivedBytes,
  totalBytes: 100,
  waiting: 0,
  active: 1,
});

afterEach(() => localStorage.clear());

describe("the progress recorder", () => {
  it("writes a transfer at most once a second, but always its terminal phases", async () => {
    const rows = [{ id: "r-1", receiver_id: ME, status: "downloading", received_bytes: 0 }];
    const cloud = tableCloud({ transfers: rows });
    let now = 0;
    const record = createProgressRecorder(ME, () => now);
    const writes = () => cloud.calls.filter((c) => c[1] === "update").length;
    await record(progress("downloading", 10));
    now = 400;
    await record(progress("downloading", 20)); // dropped
    now = 999;
    await record(progress("verifying", 30)); // dropped
    expect(writes()).toBe(1);
    expect(rows[0]).toMatchObject({ status: "downloading", received_bytes: 10 });
    now = 1000;
    await record(progress("verifying", 40));
    now = 1001;
    await record(progress("completed", 100));
    expect(writes()).toBe(3);
    expect(rows[0]).toMatchObject({ status: "completed", received_bytes: 100 });
  });

  it("never reopens a finished row with a late progress write", async () => {
    const rows = [
      { id: "r-1", receiver_id: ME, status: "completed", received_bytes: 100 },
      { id: "r-2", receiver_id: ME, status: "cancelled", received_bytes: 40 },
    ];
    tableCloud({ transfers: rows });
    const record = createProgressRecorder(ME);
    await record(progress("downloading", 50));
    await record({ ...progress("verifying", 60), transferId: "r-2" });
    await record({ ...progress("cancelled", 0) });
    // The core's completion lands a moment after the member's cancel.
    await record({ ...progress("completed", 100), transferId: "r-2" });
    expect(rows.map((r) => [r.status, r.received_bytes])).toEqual([
      ["completed", 100],
      ["cancelled", 40],
    ]);
  });

  it("keeps the received bytes of a cancelled row and writes only its own rows", async () => {
    const rows = [
      { id: "r-1", receiver_id: ME, status: "downloading", received_bytes: 40 },
      { id: "r-1", receiver_id: "someone-else", status: "downloading", received_bytes: 0 },
    ];
    tableCloud({ transfers: rows });
    await createProgressRecorder(ME)(progress("cancelled", 0));
    expect(rows[0]).toMatchObject({ status: "cancelled", received_bytes: 40 });
    expect(rows[1].status).toBe("downloading");
  });
});

describe("the incoming-download resumer", () => {
  beforeEach(() => localStorage.setItem("djt-download-root", "/dl"));
  const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

  it("fetches open rows that have an offer, skipping attempts younger than 30 s", async () => {
    const transfers = [
      { id: "queued", track_id: "t-1", sender_id: "a", receiver_id: ME, status: "queued" },
      { id: "fresh", track_id: "t-2", sender_id: "a", receiver_id: ME, status: "downloading", last_attempt_at: ago(29_000) },
      { id: "stale", track_id: "t-3", sender_id: "a", receiver_id: ME, status: "downloading", last_attempt_at: ago(31_000) },
      { id: "no-offer", track_id: "t-4", sender_id: "a", receiver_id: ME, status: "waiting" },
      { id: "done", track_id: "t-1", sender_id: "a", receiver_id: ME, status: "completed" },
    ];
    const track = (id: string) => ({ id, owner_id: "a", file_name: `${id}.mp3`, blake3: HASH });
    const offer = (id: string, available = true) => ({ id: `o-${id}`, track_id: id, owner_id: "a", p2p_ticket: `k-${id}`, available, tracks: track(id) });
    tableCloud({
      transfers,
      file_offers: [offer("t-1"), offer("t-2"), offer("t-3"), offer("t-4", false)],
      music_folders: [{ id: "fb", owner_id: ME, local_path: "/dl", enabled: true }],
      dj_presence: [{ user_id: "a", last_seen_at: ago(1000) }],
    });
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const sent = fakeBridge({
      p2p_start: { endpointId: "e".repeat(64) },
      p2p_configure_paths: null,
      p2p_load_library_manifest: [],
      p2p_save_library_manifest: null,
      p2p_download_file: async () => {
        await gate;
        throw new Error("connection lost");
      },
    });
    const resumer = createDownloadResumer(ME);
    await resumer.pass();
    await settle();
    await settle();
    const started = () => sent.filter((m) => m.cmd === "p2p_download_file").map((m) => m.args.transferId);
    expect(started().sort()).toEqual(["queued", "stale"]);
    expect(resumer.fetching).toEqual(new Set(["queued", "stale"]));

    await resumer.pass(); // the running fetches are not started twice
    await settle();
    expect(started()).toHaveLength(2);

    release();
    for (let i = 0; i < 20 && resumer.fetching.size > 0; i++) await settle();
    expect(resumer.fetching.size).toBe(0); // failures are swallowed and unmark the rows
    expect(transfers[0]).toMatchObject({ status: "waiting", error_message: "connection lost" });
  });
});

describe("the offer-request responder", () => {
  const requests = () => [
    { id: "r-1", track_id: "t-1", sender_id: ME, receiver_id: "b", status: "waiting", requested_at: "2026-01-01", error_message: "x" },
    { id: "r-2", track_id: "t-1", sender_id: ME, receiver_id: "c", status: "queued", requested_at: "2026-01-02" },
    { id: "r-3", track_id: "t-2", sender_id: ME, receiver_id: "b", status: "queued", requested_at: "2026-01-03" },
    { id: "r-4", track_id: "t-3", sender_id: ME, receiver_id: "b", status: "queued", requested_at: "2026-01-04" },
  ];

  it("shares the file, publishes the offer and marks every waiting request of the track queued", async () => {
    const transfers = requests();
    const published: Record<string, unknown>[] = [];
    const offers: Record<string, unknown>[] = [{ id: "o", track_id: "t-3", owner_id: ME, available: true }];
    tableCloud(
      {
        transfers,
        tracks: [
          { id: "t-1", owner_id: ME, available: true, folder_id: "f", source_relative_path: "Set/Tema.mp3" },
          { id: "t-2", owner_id: ME, available: true, folder_id: null, source_relative_path: null },
          { id: "t-3", owner_id: ME, available: true, folder_id: "f", source_relative_path: "x.mp3" },
        ],
        music_folders: [{ id: "f", owner_id: ME, enabled: true, local_path: "/music/" }],
        file_offers: offers,
      },
      {
        publish_file_offer: (args) => {
          published.push(args);
          offers.push({ id: "o-1", track_id: args.target_track, owner_id: ME, available: true });
          return { data: offers[offers.length - 1] };
        },
      },
    );
    const sent = fakeBridge({
      p2p_start: { endpointId: "e".repeat(64) },
      p2p_share_file: { ticket: "k", fileName: "Tema.mp3", bytes: 5, blake3: HASH },
    });
    await createOfferResponder(ME).pass();
    expect(sent.filter((m) => m.cmd === "p2p_share_file").map((m) => m.args.path)).toEqual(["/music/Set/Tema.mp3"]);
    expect(published).toEqual([{ target_track: "t-1", p_endpoint_id: "e".repeat(64), p_p2p_ticket: "k", p_blake3: HASH }]);
    expect(transfers.map((t) => [t.id, t.status, t.error_message ?? null])).toEqual([
      ["r-1", "queued", null],
      ["r-2", "queued", null],
      ["r-3", "waiting", "El DJ emisor todavía no puede preparar el archivo: Archivo local no mapeado"],
      ["r-4", "queued", null], // already offered: left to the requester
    ]);
  });

  it("skips a pass that starts while another runs", async () => {
    const cloud = tableCloud({ transfers: [] });
    const responder = createOfferResponder(ME);
    await Promise.all([responder.pass(), responder.pass()]);
    expect(cloud.calls.filter((c) => c[0] === "transfers" && c[1] === "select")).toHaveLength(1);
  });
});

describe("the completed-download badge", () => {
  it("counts only transitions to completed seen after the first refresh", () => {
    const count = createBadgeCounter();
    expect(
      count([
        { id: "a", status: "completed" },
        { id: "b", status: "downloading" },
        { id: "c", status: "queued" },
      ]),
    ).toBe(0);
    expect(
      count([
        { id: "a", status: "completed" },
        { id: "b", status: "completed" },
        { id: "c", status: "waiting" },
        { id: "d", status: "completed" }, // first seen already completed
      ]),
    ).toBe(1);
    expect(count([{ id: "c", status: "completed" }, { id: "b", status: "completed" }])).toBe(1);
  });
});
