import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { useToldNotice } from "./notice";

export interface DesktopStatus {
  version: string;
  platform?: string;
}

export const FALLBACK_VERSION = "3.0.3";

// The desktop status the backend reports (version, platform); null until read or outside the
// shell. `reload` reads it again and rejects with the failure text.
export function useDesktopStatus() {
  const [status, setStatus] = useState<DesktopStatus | null>(null);
  const reads = useRef(0);
  const shell = insideShell();

  const reload = useCallback(async () => {
    const read = ++reads.current;
    try {
      const next = await invoke<DesktopStatus>("desktop_status");
      if (read === reads.current) setStatus(next);
    } catch (error) {
      throw failureText(error);
    }
  }, []);

  useEffect(() => {
    if (shell) reload().catch((error: unknown) => console.error("desktop status", error));
    return () => {
      reads.current += 1;
    };
  }, [shell, reload]);

  return { status, reload, shell };
}

// The page draws its own window controls only where the window has no frame of its own: in the
// desktop shell on Windows.
export function drawsWindowControls(status: DesktopStatus | null, shell: boolean): boolean {
  if (!shell) return false;
  if (status?.platform) return status.platform === "windows";
  return /Windows/i.test(globalThis.navigator?.userAgent ?? "");
}

export type WindowAction = "state" | "minimize" | "maximize" | "close";

// The main window's maximised state and its buttons, through the shell. A failure is a notice
// for the controls' own toast: each refused press is told, while a state read that keeps failing
// (one per resize) is told once.
export function useWindowControls(enabled: boolean) {
  const [maximized, setMaximized] = useState(false);
  const [error, tellError] = useToldNotice("error");
  const actions = useRef(0);
  const told = useRef("");

  const act = useCallback(async (action: WindowAction) => {
    const run = ++actions.current;
    try {
      const state = await invoke<boolean>("shell_window_action", { action });
      if (run !== actions.current) return;
      setMaximized(state === true);
      told.current = "";
      tellError("");
    } catch (failure) {
      if (run !== actions.current) return;
      const text = failureText(failure);
      if (action === "state" && text === told.current) return;
      told.current = text;
      tellError(text);
    }
  }, [tellError]);

  useEffect(() => {
    if (!enabled) return;
    void act("state");
    const resized = () => void act("state");
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, [enabled, act]);

  return { maximized, error, act };
}

// Presses here never move the window: controls keep their own meaning, and menus, dialogs and
// popovers are no title bar even where they sit over one.
const NOT_A_DRAG =
  "button, a, input, select, textarea, [role=menuitem], [role=menuitemcheckbox], [role=menuitemradio], [role=menu], " +
  "[role=listbox], [role=option], [role=dialog], [role=alertdialog], [data-radix-popper-content-wrapper], [data-no-drag]";

// A press of the primary button on a drag region moves the window. React hands the region the
// presses of content it portals elsewhere in the document (a toolbar's drop-down menu), so only a
// press on the region's own elements counts.
export function startWindowDrag(event: { button: number; target: EventTarget | null; currentTarget: EventTarget | null }): void {
  if (event.button !== 0 || !insideShell()) return;
  const target = event.target instanceof Element ? event.target : null;
  const region = event.currentTarget instanceof Element ? event.currentTarget : null;
  if (!target || !region?.contains(target)) return;
  if (target.closest(NOT_A_DRAG)) return;
  invoke("shell.window.start_dragging").catch((error: unknown) => console.error("window drag", error));
}
