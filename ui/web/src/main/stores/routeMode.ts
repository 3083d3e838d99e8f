import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { ERROR_TOAST_MS, TOAST_MS } from "../../toast/Toast";
import { isRouteMode, type RouteMode } from "../model/routeMode";
import { usePolicy } from "./policy";

export const ADVANCED_SETTINGS_EVENT = "corvane.advanced-settings";

export interface ConnectionPolicy {
  default_mode?: string;
  allow_mode_change?: boolean;
}

// The operator's connection policy from the policy store (the backend's cached copy until the
// account screen hands over a newer one); null while none is known.
export function useConnectionPolicy(): ConnectionPolicy | null {
  return usePolicy();
}

export interface RouteModeState {
  mode: RouteMode | null;
  saving: boolean;
  error: string;
  message: string;
  // Whether the operator lets the user change the mode: only an explicit true does.
  allowed: boolean;
  locked: boolean;
  select(mode: RouteMode): Promise<void>;
}

// The route mode of the advanced settings, read again whenever the settings or the policy's
// mode rules change, and changed only where the policy allows it.
export function useRouteMode(policy: ConnectionPolicy | null): RouteModeState {
  const [mode, setMode] = useState<RouteMode | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [message, setMessage] = useState("");
  const reads = useRef(0);
  const defaultMode = policy?.default_mode;
  const allowChange = policy?.allow_mode_change;

  const load = useCallback(async () => {
    const read = ++reads.current;
    try {
      const settings = await invoke<{ routeMode?: unknown }>("advanced_load");
      if (read !== reads.current) return;
      if (isRouteMode(settings.routeMode)) setMode(settings.routeMode);
    } catch (failure) {
      if (read === reads.current) setError(failureText(failure));
    }
  }, []);

  useEffect(() => {
    if (!insideShell()) return;
    void load();
    const changed = () => void load();
    window.addEventListener(ADVANCED_SETTINGS_EVENT, changed);
    return () => {
      window.removeEventListener(ADVANCED_SETTINGS_EVENT, changed);
      reads.current += 1;
    };
  }, [load, defaultMode, allowChange]);

  // Each text is said once: it goes when its toast has had its time, so that neither a later
  // toolbar nor the same news about the next change finds it still standing.
  useEffect(() => {
    if (!message) return;
    const timer = setTimeout(() => setMessage(""), TOAST_MS);
    return () => clearTimeout(timer);
  }, [message]);
  useEffect(() => {
    if (!error) return;
    const timer = setTimeout(() => setError(""), ERROR_TOAST_MS);
    return () => clearTimeout(timer);
  }, [error]);

  const allowed = allowChange === true;
  const select = useCallback(
    async (next: RouteMode) => {
      if (!allowed || saving || next === mode) return;
      setSaving(true);
      setError("");
      setMessage("");
      try {
        const settings = await invoke<{ routeMode?: unknown }>("advanced_select_route_mode", { mode: next });
        reads.current += 1;
        if (isRouteMode(settings.routeMode)) setMode(settings.routeMode);
        setMessage("模式已保存，下次连接生效");
        window.dispatchEvent(new CustomEvent(ADVANCED_SETTINGS_EVENT));
      } catch (failure) {
        setError(failureText(failure));
      } finally {
        setSaving(false);
      }
    },
    [allowed, saving, mode],
  );

  return { mode, saving, error, message, allowed, locked: allowChange === false, select };
}
