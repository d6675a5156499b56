// The rail's three counters, read together at mount and every 30 seconds.
import { useEffect, useState } from "react";
import { cloud } from "../cloud";

export const railCountersMs = 30_000;
export type RailCounters = { tracks: number; rooms: number; transfers: number };

const openTransferStates = ["queued", "waiting", "downloading"];

function asCount(value: unknown): number {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
}

// A read that fails counts 0 until the next one succeeds.
async function readCounters(userId: string): Promise<RailCounters> {
  const db = cloud();
  const [tracks, transfers, rooms] = await Promise.all([
    db.rpc("get_available_track_count", { p_genre: null }).then(
      (r) => (r.error ? 0 : asCount(r.data)),
      () => 0,
    ),
    db
      .from("transfers")
      .select("id", { count: "exact", head: true })
      .in("status", openTransferStates)
      .then(
        (r) => (r.error ? 0 : asCount(r.count)),
        () => 0,
      ),
    db
      .from("group_members")
      .select("user_id", { count: "exact", head: true })
      .eq("user_id", userId)
      .is("removed_at", null)
      .then(
        (r) => (r.error ? 0 : asCount(r.count)),
        () => 0,
      ),
  ]);
  return { tracks, rooms, transfers };
}

export function useRailCounters(userId: string): RailCounters {
  const [counters, setCounters] = useState<RailCounters>({ tracks: 0, rooms: 0, transfers: 0 });
  useEffect(() => {
    let live = true;
    const read = () => void readCounters(userId).then((c) => live && setCounters(c));
    read();
    const timer = setInterval(read, railCountersMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [userId]);
  return counters;
}
