import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { useVisibleRefresh } from "./visibility";
import { noticeOf, type Notice } from "./notice";

export const AUTOSTART_READ_INTERVAL_MS = 2000;

// Start at login as the backend sees it: null while unknown. Reads follow the page (every 2 s
// while visible, on focus); a read never runs beside another read or a change, and its answer
// is dropped when a change happened meanwhile.
export function useAutostart() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Notice | null>(null);
  const guard = useRef({ version: 0, mutating: false, reading: false, live: true });
  const shell = insideShell();

  useEffect(() => {
    const current = guard.current;
    current.live = true;
    return () => {
      current.live = false;
    };
  }, []);

  const read = useCallback(async () => {
    const g = guard.current;
    if (g.reading || g.mutating) return;
    g.reading = true;
    const version = g.version;
    try {
      const answer = await invoke<boolean>("autostart_status");
      if (g.live && g.version === version) setEnabled(answer === true);
    } catch (failure) {
      if (g.live && g.version === version) {
        setEnabled(null);
        setError(noticeOf("error", failureText(failure)));
      }
    } finally {
      g.reading = false;
    }
  }, []);

  useVisibleRefresh(shell, AUTOSTART_READ_INTERVAL_MS, () => void read());

  const toggle = useCallback(async () => {
    const g = guard.current;
    if (enabled === null || g.mutating) return;
    g.mutating = true;
    g.version += 1;
    setBusy(true);
    setError(null);
    try {
      const view = await invoke<{ autostart?: unknown }>("maintenance_set", { key: "autostart", enabled: !enabled });
      if (g.live) setEnabled(view.autostart === true);
    } catch (failure) {
      if (g.live) setError(noticeOf("error", failureText(failure)));
      try {
        const again = await invoke<boolean>("autostart_status");
        if (g.live) setEnabled(again === true);
      } catch {
        if (g.live) setEnabled(null);
      }
    } finally {
      g.mutating = false;
      if (g.live) setBusy(false);
    }
  }, [enabled]);

  return { enabled, busy, error, toggle };
}
