// Display helpers every screen shares. Members read Spanish, so numbers, dates and plurals
// follow Spanish rules whatever the machine's locale is.

export const LOCALE = "es";

const byteUnits = ["B", "KB", "MB", "GB"] as const;
const wholeNumber = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat(LOCALE, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const anyNumber = new Intl.NumberFormat(LOCALE);
const dayFormat = new Intl.DateTimeFormat(LOCALE, { day: "2-digit", month: "2-digit", year: "numeric" });
const momentFormat = new Intl.DateTimeFormat(LOCALE, {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

// "1,5 KB", "1023 B"; sizes beyond GB stay in GB; "—" for anything that is not a number.
export function formatBytes(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "—";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? wholeNumber.format(value) : oneDecimal.format(value)} ${byteUnits[unit]}`;
}

// A count or amount in Spanish digits ("12.345"); anything that is not a number reads 0.
export function formatNumber(n: unknown): string {
  return anyNumber.format(typeof n === "number" && Number.isFinite(n) ? n : 0);
}

// "1 resultado", "2 resultados", "0 resultados".
export function plural(n: unknown, one: string, many: string): string {
  return `${formatNumber(n)} ${n === 1 ? one : many}`;
}

function dateOf(value: unknown): Date | null {
  if (typeof value !== "string" && typeof value !== "number" && !(value instanceof Date)) return null;
  if (value === "") return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "18/12/2026" in the member's time zone; `fallback` for a missing or unreadable date.
export function formatDate(value: unknown, fallback = ""): string {
  const date = dateOf(value);
  return date ? dayFormat.format(date) : fallback;
}

// "18/12/2026, 14:05".
export function formatDateTime(value: unknown, fallback = ""): string {
  const date = dateOf(value);
  return date ? momentFormat.format(date) : fallback;
}

// An end of access this far away is a permanent account.
export function isPermanent(value: unknown): boolean {
  const date = dateOf(value);
  return date !== null && date.getFullYear() >= 2099;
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
