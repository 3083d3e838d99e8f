import { useEffect, useRef } from "react";
import { documentVisible } from "../../components/ui/document-visibility";

export { documentVisible, useDocumentVisible } from "../../components/ui/document-visibility";

// Calls `run` every `intervalMs` while the document is visible. A hidden window keeps no timer at
// all, so a page in the tray costs nothing; when it shows again `run` is called at once, so what
// it shows is current, and the interval starts over. Returns the function that stops it.
export function visibleInterval(run: () => void, intervalMs: number): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const arm = () => {
    timer = setInterval(run, intervalMs);
  };
  const disarm = () => {
    clearInterval(timer);
    timer = undefined;
  };
  const changed = () => {
    if (!documentVisible()) disarm();
    else if (timer === undefined) {
      arm();
      run();
    }
  };
  if (documentVisible()) arm();
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", changed);
  return () => {
    disarm();
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", changed);
  };
}

// `visibleInterval` for a component: runs while `enabled`, always with the newest `run`.
export function useVisibleInterval(enabled: boolean, intervalMs: number, run: () => void): void {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    if (!enabled) return;
    return visibleInterval(() => latest.current(), intervalMs);
  }, [enabled, intervalMs]);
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
    const stop = visibleInterval(run, intervalMs);
    window.addEventListener("focus", run);
    return () => {
      stop();
      window.removeEventListener("focus", run);
    };
  }, [enabled, intervalMs]);
}
