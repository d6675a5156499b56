import { beforeEach, describe, expect, it } from "vitest";
import html from "../../index.html?raw";
import boot from "../../public/theme-boot.js?raw";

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
    expect(html.indexOf('<script src="/theme-boot.js">')).toBeGreaterThan(0);
    expect(html.indexOf('<script src="/theme-boot.js">')).toBeLessThan(html.indexOf('type="module"'));
  });
});
