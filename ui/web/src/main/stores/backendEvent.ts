import { useEffect, useRef } from "react";
import { listen } from "../../bridge/bridge";

// Listens to one backend event while `enabled`. The registration answers asynchronously, so one
// that completes after the component went away is undone at once; the latest handler is called,
// so a handler that closes over changing state does not re-register on every render.
export function useBackendEvent<T = unknown>(enabled: boolean, event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let unlisten: (() => void) | null = null;
    let live = true;
    void listen<T>(event, (payload) => latest.current(payload)).then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, [enabled, event]);
}
