// The community's active members and the set of those connected now, kept current by
// realtime notices and timers (re-read on notice; the change itself is never applied).
import { useEffect, useState } from "react";
import { cloud } from "../foundation/cloud";
import { PUBLIC_PROFILE_COLUMNS, type Profile } from "../foundation/profile";
import { presenceCutoff } from "./onlineWindow";

export const directoryRefreshMs = 60_000;
export const onlineRefreshMs = 15_000;

// Re-reads with `read` now, every `periodMs` and on every change of `table`; stops on cleanup.
function useLiveRead(channelName: string, table: string, periodMs: number, read: (live: () => boolean) => Promise<void>, key: unknown[]) {
  useEffect(() => {
    let live = true;
    const alive = () => live;
    const again = () => void read(alive);
    again();
    const timer = setInterval(again, periodMs);
    const channel = cloud()
      .channel(channelName)
      .on("postgres_changes", { event: "*", schema: "public", table }, again)
      .subscribe();
    return () => {
      live = false;
      clearInterval(timer);
      void cloud().removeChannel(channel);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, key);
}

export type MemberDirectory = { profiles: Profile[]; onlineIds: Set<string> };

// `ownUpdatedAt`: the member's own profile version; a change restarts the directory.
export function useMemberDirectory(userId: string, ownUpdatedAt: string | null | undefined): MemberDirectory {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [onlineIds, setOnlineIds] = useState<Set<string>>(() => new Set());

  useLiveRead(
    "active-dj-directory",
    "profiles",
    directoryRefreshMs,
    async (live) => {
      let rows: Profile[] = [];
      try {
        const { data, error } = await cloud().from("profiles").select(PUBLIC_PROFILE_COLUMNS).eq("status", "active").order("artist_name");
        rows = error ? [] : ((data ?? []) as Profile[]);
      } catch {
        rows = [];
      }
      if (live()) setProfiles(rows);
    },
    [userId, ownUpdatedAt],
  );

  useLiveRead(
    "live-dj-presence",
    "dj_presence",
    onlineRefreshMs,
    async (live) => {
      let ids = new Set<string>();
      try {
        const { data, error } = await cloud().from("dj_presence").select("user_id").gt("last_seen_at", presenceCutoff());
        if (!error) ids = new Set((data ?? []).map((row: { user_id: string }) => row.user_id));
      } catch {
        ids = new Set();
      }
      if (live()) setOnlineIds(ids);
    },
    [userId],
  );

  return { profiles, onlineIds };
}
