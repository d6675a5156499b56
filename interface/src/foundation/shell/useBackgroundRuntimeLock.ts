// Holds the shared lock "djtarsels-background-runtime" while the shell is shown, so the web
// view knows background work is running. No lock manager, or a refused request: nothing.
import { useEffect } from "react";

export const runtimeLockName = "djtarsels-background-runtime";

export function useBackgroundRuntimeLock(): void {
  useEffect(() => {
    const locks = (navigator as Navigator & { locks?: LockManager }).locks;
    if (!locks) return;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const controller = new AbortController();
    try {
      locks.request(runtimeLockName, { mode: "shared", signal: controller.signal }, () => held).catch(() => undefined);
    } catch {
      // a web view without a usable lock manager
    }
    return () => {
      release();
      controller.abort();
    };
  }, []);
}
