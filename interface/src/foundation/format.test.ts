import { describe, expect, it } from "vitest";
import { compareVersions, formatBytes, formatClock } from "./format";

describe("display helpers", () => {
  it.each([
    [undefined, "—"],
    [null, "—"],
    [Number.NaN, "—"],
    [Infinity, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3072.0 GB"], // beyond GB stays in GB
  ])("formatBytes(%s) is %s", (n, text) => expect(formatBytes(n)).toBe(text));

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
