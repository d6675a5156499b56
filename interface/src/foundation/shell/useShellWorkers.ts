// The invisible workers that run while the member is inside; each closes what it opened when
// the shell goes away. Features add their worker hooks here (library sync runner, transfer
// workers and completed-download badge, chart refresher).
import { useState } from "react";
import { useMemberDirectory, type MemberDirectory } from "../../presence/useMemberDirectory";
import { usePresenceWorker, type BackgroundServiceStatus } from "../../presence/usePresenceWorker";
import { useLibrarySyncRunner } from "../../library/hooks";
import { useTransferWorkers } from "../../transfers/hooks";
import { useChartRefresher } from "../../charts/useChartRefresher";
import { cloud } from "../cloud";
import type { Profile } from "../profile";
import { useBackgroundRuntimeLock } from "./useBackgroundRuntimeLock";

export type ShellWorkers = MemberDirectory & { backgroundStatus: BackgroundServiceStatus | null };

export function useShellWorkers(profile: Profile): ShellWorkers {
  const [backgroundStatus, setBackgroundStatus] = useState<BackgroundServiceStatus | null>(null);
  useBackgroundRuntimeLock();
  usePresenceWorker(profile.id, setBackgroundStatus);
  useLibrarySyncRunner(cloud(), profile.id);
  useTransferWorkers(profile.id);
  useChartRefresher(true);
  const directory = useMemberDirectory(profile.id, profile.updated_at);
  return { ...directory, backgroundStatus };
}
