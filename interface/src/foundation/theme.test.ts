import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";

const boot = readFileSync(join(process.cwd(), "public/theme-boot.js"), "utf8");

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("theme before the first render", () => {
  it.each([
    [null, "light"],
    ["dark", "dark"],
    ["light", "light"],
    ["purple", "light"],
  ])("stored %s applies %s", (stored, applied) => {
    if (stored) localStorage.setItem("djt-theme", stored);
    new Function(boot)();
    expect(document.documentElement.getAttribute("data-theme")).toBe(applied);
  });

  it("is a classic script loaded by the page before its module", () => {
    const html = readFileSync(join(process.cwd(), "index.html"), "utf8");
    expect(html.indexOf('<script src="/theme-boot.js">')).toBeGreaterThan(0);
    expect(html.indexOf('<script src="/theme-boot.js">')).toBeLessThan(html.indexOf('type="module"'));
  });
});
