// Display helpers every screen shares.

const byteUnits = ["B", "KB", "MB", "GB"] as const;

// "1.5 KB", "1023 B"; sizes beyond GB stay in GB; "—" for anything that is not a number.
export function formatBytes(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "—";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${byteUnits[unit]}`;
}

// Seconds as "mm:ss" (minutes may run past 99).
export function formatClock(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "00:00";
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  return `${String(minutes).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
}

// Positive when `a` is the newer version; pieces that are not numbers count as 0.
export function compareVersions(a: string, b: string): number {
  const piece = (part: string | undefined) => {
    const value = Number(part ?? 0);
    return Number.isFinite(value) ? value : 0;
  };
  const left = String(a).split(".");
  const right = String(b).split(".");
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const diff = piece(left[i]) - piece(right[i]);
    if (diff !== 0) return diff;
  }
  return 0;
}
