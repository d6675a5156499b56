// The colour theme: "djt-theme" in local storage, applied as `data-theme` on <html>.
// public/theme-boot.js applies the same rule before the first render.
import { useEffect, useState } from "react";

export type Theme = "light" | "dark";
export const themeKey = "djt-theme";

export function storedTheme(): Theme {
  try {
    return localStorage.getItem(themeKey) === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
  try {
    localStorage.setItem(themeKey, theme);
  } catch {
    // storage may be unavailable; the attribute still applies for this run
  }
}

// The shell's theme: starts from the stored one, written back on mount and on every change.
export function useTheme(): [Theme, () => void] {
  const [theme, setTheme] = useState<Theme>(storedTheme);
  useEffect(() => applyTheme(theme), [theme]);
  return [theme, () => setTheme((t) => (t === "dark" ? "light" : "dark"))];
}
