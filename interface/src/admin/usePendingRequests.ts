// How many sign-ups wait for approval, for the owner's and admins' navigation: read now, on
// every change of `profiles` and every 30 s. Zero and no reads for anyone else.
import { useEffect, useState } from "react";
import { cloud, openChannel } from "../foundation/cloud";

export const PENDING_REFRESH_MS = 30_000;

export function usePendingRequests(staff: boolean): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    setCount(0);
    if (!staff) return;
    let live = true;
    const read = async () => {
      const { count: pending, error } = await cloud()
        .from("profiles")
        .select("id", { count: "exact", head: true })
        .eq("status", "pending");
      if (live && !error) setCount(pending ?? 0);
    };
    const again = () => void read().catch(() => undefined);
    again();
    const timer = setInterval(again, PENDING_REFRESH_MS);
    const channel = openChannel("admin-pending-requests")
      .on("postgres_changes", { event: "*", schema: "public", table: "profiles" }, again)
      .subscribe();
    return () => {
      live = false;
      clearInterval(timer);
      void cloud().removeChannel(channel);
    };
  }, [staff]);
  return count;
}

// "1 solicitud pendiente", "3 solicitudes pendientes".
export function pendingText(count: number): string {
  return count === 1 ? "1 solicitud pendiente" : `${count} solicitudes pendientes`;
}
