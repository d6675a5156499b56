import { describe, expect, it } from "vitest";
import { compareVersions, formatBytes, formatClock, formatDate, formatDateTime, formatNumber, isPermanent, plural } from "./format";

describe("display helpers", () => {
  it.each([
    [undefined, "—"],
    [null, "—"],
    [Number.NaN, "—"],
    [Infinity, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1,5 KB"], // Spanish decimal comma
    [1048576, "1,0 MB"],
    [5 * 1024 ** 3, "5,0 GB"],
    [3 * 1024 ** 4, "3072,0 GB"], // beyond GB stays in GB
    [30 * 1024 ** 4, "30.720,0 GB"],
  ])("formatBytes(%s) is %s", (n, text) => expect(formatBytes(n)).toBe(text));

  // Spanish whatever the machine's locale (the tests' own locale is often English).
  it.each([
    ["a count with grouping", formatNumber(12345), "12.345"],
    ["a four-digit count, ungrouped as Spanish writes it", formatNumber(2501), "2501"],
    ["one result", plural(1, "resultado", "resultados"), "1 resultado"],
    ["no results", plural(0, "resultado", "resultados"), "0 resultados"],
    ["many results", plural(12000, "resultado", "resultados"), "12.000 resultados"],
    ["a day", formatDate(new Date(2026, 11, 31, 23, 0)), "31/12/2026"],
    ["a moment", formatDateTime(new Date(2026, 2, 5, 9, 7)), "05/03/2026, 09:07"],
    ["an unreadable day", formatDate("not a date", "—"), "—"],
    ["a missing moment", formatDateTime(null), ""],
  ])("%s", (_case, shown, expected) => expect(shown).toBe(expected));

  it("takes an end of access in 2099 or later as permanent", () => {
    expect(isPermanent("2099-12-31T23:59:59Z")).toBe(true);
    expect(isPermanent("2098-06-01T00:00:00Z")).toBe(false);
    expect(isPermanent(null)).toBe(false);
  });

  it.each([
    [Number.NaN, "00:00"],
    [-1, "00:00"],
    [0, "00:00"],
    [61.9, "01:01"],
    [6000, "100:00"],
  ])("formatClock(%s) is %s", (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    ["1.10", "1.9", 1], // numeric, not textual
    ["1.0", "1", 0], // missing pieces count as 0
    ["1.0.0", "1.0", 0],
    ["0.10.0", "0.9.9", 1],
    ["0.2.33", "0.2.33", 0],
    ["1.beta", "1.0", 0], // a piece that is not a number counts as 0
    ["0.2.32", "0.2.33", -1],
  ])("compareVersions(%s, %s) has the sign of %i", (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
});
