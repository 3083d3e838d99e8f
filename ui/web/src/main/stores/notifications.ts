import { useCallback, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { noticeOf, type Notice } from "./notice";
import { useVisibleRefresh } from "./visibility";

export const PERMISSION_READ_INTERVAL_MS = 2000;

export interface PermissionAnswer {
  status?: unknown;
  appName?: unknown;
}

// What the system allows for desktop notifications; `request` asks the user when the system has
// not decided yet.
export function notificationPermission(request: boolean): Promise<PermissionAnswer> {
  return invoke<PermissionAnswer>("notification_permission", { request });
}

// Shows a desktop notification; `extra` comes back with the click event.
export async function notifyDesktop(title: string, body: string, extra: unknown): Promise<void> {
  await invoke("shell.notification.notify", { title, body, extra });
}

// Brings the main window forward, shown, unminimised and focused, as far as the shell can.
export async function bringMainWindowForward(): Promise<void> {
  for (const command of ["shell.window.show", "shell.window.unminimize", "shell.window.set_focus"] as const) {
    await invoke(command).catch(() => undefined);
  }
}

// The desktop-notification preference, kept equal to what the system allows: the permission is
// read every 2 s while visible and on focus. Switching off happens in the system's settings,
// so the switch opens them; switching on asks for the permission first.
export function useNotificationSwitch() {
  const { preferences, setPreference } = usePreferences();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Notice | null>(null);
  const reading = useRef(false);
  const current = useRef(preferences.notifications);
  current.current = preferences.notifications;
  const shell = insideShell();

  const read = useCallback(async () => {
    if (reading.current) return;
    reading.current = true;
    try {
      const answer = await notificationPermission(false);
      const granted = answer?.status === "granted";
      if (granted !== current.current) setPreference("notifications", granted);
    } catch {
      // The next read tries again; the switch keeps what it showed.
    } finally {
      reading.current = false;
    }
  }, [setPreference]);

  useVisibleRefresh(shell, PERMISSION_READ_INTERVAL_MS, () => void read());

  const toggle = useCallback(async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      if (current.current) {
        await invoke("notification_open_settings");
      } else {
        const answer = await notificationPermission(true);
        if (answer?.status === "granted") setPreference("notifications", true);
        else await invoke("notification_open_settings");
      }
    } catch (failure) {
      setError(noticeOf("error", failureText(failure)));
    } finally {
      setBusy(false);
    }
  }, [busy, setPreference]);

  return { enabled: preferences.notifications, busy, error, toggle };
}
