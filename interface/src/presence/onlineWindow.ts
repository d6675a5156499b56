// A member counts as connected while their last heartbeat is younger than this.
export const presenceWindowMs = 180_000;

// The oldest `last_seen_at` that still counts as connected at `now`.
export function presenceCutoff(now = Date.now()): string {
  return new Date(now - presenceWindowMs).toISOString();
}

export function isMemberConnected(lastSeenAt: string | null | undefined, now = Date.now()): boolean {
  if (!lastSeenAt) return false;
  const seen = Date.parse(lastSeenAt);
  return Number.isFinite(seen) && seen > now - presenceWindowMs;
}
