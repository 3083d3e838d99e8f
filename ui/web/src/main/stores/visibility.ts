import { useEffect, useRef } from "react";

export function documentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

// Runs `read` now, every `intervalMs` while the document is visible, and whenever the window
// gains focus or becomes visible; only while `enabled`.
export function useVisibleRefresh(enabled: boolean, intervalMs: number, read: () => void): void {
  const latest = useRef(read);
  latest.current = read;
  useEffect(() => {
    if (!enabled) return;
    const run = () => latest.current();
    run();
    const timer = setInterval(() => {
      if (documentVisible()) run();
    }, intervalMs);
    const visibility = () => {
      if (documentVisible()) run();
    };
    window.addEventListener("focus", run);
    document.addEventListener("visibilitychange", visibility);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", run);
      document.removeEventListener("visibilitychange", visibility);
    };
  }, [enabled, intervalMs]);
}
