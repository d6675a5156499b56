// The transfer workers and the completed-download badge as the shell mounts them.
import { useEffect, useState } from "react";
import { invoke, listen } from "../foundation/bridge";
import { cloud, openChannel } from "../foundation/cloud";
import { TRANSFER_PROGRESS_EVENT, type TransferProgress } from "./core";
import { abandonTransferWaits } from "./operations";
import {
  BADGE_PERIOD_MS,
  BADGE_ROWS,
  RESPONDER_PERIOD_MS,
  RESUMER_PERIOD_MS,
  createBadgeCounter,
  createDownloadResumer,
  createOfferResponder,
  createProgressRecorder,
} from "./workers";

// Runs `pass` now, every `periodMs`, and on every change the channel reports; returns the stop.
function repeat(pass: () => Promise<unknown>, periodMs: number, channel?: { name: string; filter: string }): () => void {
  const run = () => void pass().catch(() => undefined);
  run();
  const timer = setInterval(run, periodMs);
  const subscription = channel
    ? openChannel(channel.name)
        .on("postgres_changes", { event: "*", schema: "public", table: "transfers", filter: channel.filter }, run)
        .subscribe()
    : null;
  return () => {
    clearInterval(timer);
    if (subscription) void cloud().removeChannel(subscription);
  };
}

// The progress recorder, the incoming-download resumer and the offer-request responder.
export function useTransferWorkers(userId: string): void {
  useEffect(() => {
    const record = createProgressRecorder(userId);
    const stopListening = listen<TransferProgress>(TRANSFER_PROGRESS_EVENT, (event) => void record(event.payload));
    const stopResumer = repeat(createDownloadResumer(userId).pass, RESUMER_PERIOD_MS);
    const stopResponder = repeat(createOfferResponder(userId).pass, RESPONDER_PERIOD_MS, {
      name: `offer-requests-${userId}`,
      filter: `sender_id=eq.${userId}`,
    });
    return () => {
      stopListening();
      stopResumer();
      stopResponder();
      abandonTransferWaits();
    };
  }, [userId]);
}

// Downloads completed while the shell is open and the Transfers tab was not looked at; the
// count follows the window's badge.
export function useCompletedBadge(userId: string, onTransfersTab: boolean): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let live = true;
    const counter = createBadgeCounter();
    const refresh = async () => {
      const { data, error } = await cloud()
        .from("transfers")
        .select("id, status")
        .eq("receiver_id", userId)
        .order("requested_at", { ascending: false })
        .limit(BADGE_ROWS);
      if (error || !data || !live) return;
      const added = counter(data as Array<{ id: string; status: string }>);
      if (added > 0) setCount((n) => n + added);
    };
    const stop = repeat(refresh, BADGE_PERIOD_MS, { name: `completed-badge-${userId}`, filter: `receiver_id=eq.${userId}` });
    return () => {
      live = false;
      stop();
      setCount(0);
      // Leaving the shell (sign-out) unmounts before the count's own effect could clear it.
      invoke("set_transfer_badge", { count: 0 }).catch(() => undefined);
    };
  }, [userId]);
  useEffect(() => {
    if (onTransfersTab && count > 0) setCount(0);
  }, [onTransfersTab, count]);
  useEffect(() => {
    invoke("set_transfer_badge", { count }).catch(() => undefined);
  }, [count]);
  return count;
}
