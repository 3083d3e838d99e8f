// The notification hub as the root page mounts it: invisible, alive as long as the main window,
// working while someone is signed in. It wires the account's run (hub.ts) to the backend, the
// operator's socket, web storage and the window's sound, shows desktop notifications through the
// shell, and turns a click on one into navigation.
import { useEffect, useRef } from "react";
import { insideShell, listen } from "../../bridge/bridge";
import { BACKEND_EVENTS, onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { readItem, writeItem } from "../../preferences/storage";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Language } from "../../i18n/language";
import { bringMainWindowForward, notificationPermission, notifyDesktop } from "../stores/notifications";
import { operatorSocketAccess } from "../stores/operatorSocket";
import { useVisibleInterval } from "../stores/visibility";
import { REFRESH_INTERVAL_MS, startHubRun, type HubRun } from "./hub";
import { acceptedPush, pushExpired, pushText, type NoticeItem, type PushPayload } from "./rules";
import { windowSound, type MessageSound } from "./sound";

export interface NotificationHubProps {
  email: string;
  appName: string;
  onItems(items: NoticeItem[]): void;
  onSupportUnread(count: number): void;
  externalSupport: boolean;
}

// Resolves once the click listener is in place, so no notification is shown whose click would be
// lost.
let clicksReady: Promise<void> = Promise.resolve();

async function openPush(value: unknown) {
  const push = acceptedPush(value);
  if (!push) return;
  await bringMainWindowForward();
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.openPush, { detail: push }));
}

async function showDesktopNotification(push: PushPayload, fallbackName: string, language: Language): Promise<void> {
  if (!insideShell()) return;
  try {
    const state = await notificationPermission(false);
    if (state?.status !== "granted" || pushExpired(push, Date.now())) return;
    await clicksReady;
    const appName = typeof state.appName === "string" && state.appName !== "" ? state.appName : fallbackName;
    const { title, body } = pushText(push, appName, language);
    await notifyDesktop(title, body, push);
  } catch {
    // A notification that could not be shown is not retried: the notices centre still has it.
  }
}

// Keeps the notification preference equal to what the system allows; asks once when the system
// has not decided yet.
function useNotificationPermissionSync(active: boolean) {
  const { preferences, setPreference } = usePreferences();
  const current = useRef(preferences.notifications);
  current.current = preferences.notifications;
  useEffect(() => {
    if (!active) return;
    const sync = async () => {
      try {
        let answer = await notificationPermission(false);
        if (answer?.status === "prompt") answer = await notificationPermission(true);
        const granted = answer?.status === "granted";
        if (granted !== current.current) setPreference("notifications", granted);
      } catch {
        // The next focus asks again.
      }
    };
    void sync();
    const onFocus = () => void sync();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [active, setPreference]);
}

export function NotificationHub({ email, appName, onItems, onSupportUnread, externalSupport }: NotificationHubProps) {
  const { preferences } = usePreferences();
  const shell = insideShell();
  const signedIn = email !== "";
  useNotificationPermissionSync(signedIn && shell);

  const outputs = useRef({ onItems, onSupportUnread });
  outputs.current = { onItems, onSupportUnread };
  // A notification speaks the window's language of the moment it shows; a change of language
  // does not restart the account's run.
  const language = useRef(preferences.language);
  language.current = preferences.language;
  const sound = useRef<MessageSound | null>(null);
  const run = useRef<HubRun | null>(null);

  // One player for the window's life; the first touch lets held-back sound through.
  useEffect(() => {
    const player = windowSound();
    sound.current = player;
    const unlock = () => player.unlock();
    window.addEventListener("pointerdown", unlock, true);
    window.addEventListener("keydown", unlock, true);
    return () => {
      window.removeEventListener("pointerdown", unlock, true);
      window.removeEventListener("keydown", unlock, true);
      player.dispose();
      sound.current = null;
    };
  }, []);

  // Clicks on notifications, and pushes the shell hands over, registered once.
  useEffect(() => {
    if (!shell) return;
    let alive = true;
    const unlisten: (() => void)[] = [];
    clicksReady = Promise.all([
      listen(BACKEND_EVENTS.notificationAction, (payload) => void openPush(payload)),
      listen(BACKEND_EVENTS.nativePush, (payload) => void openPush(payload)),
    ]).then(
      (stops) => {
        if (alive) unlisten.push(...stops);
        else for (const stop of stops) stop();
      },
      () => undefined,
    );
    return () => {
      alive = false;
      for (const stop of unlisten) stop();
    };
  }, [shell]);

  const notify = preferences.notifications;
  useEffect(() => {
    if (!shell) return;
    const current = startHubRun(
      { email, appName, notify, externalSupport },
      {
        ...operatorSocketAccess,
        openSocket: (address) => new WebSocket(address),
        notify: (push) => showDesktopNotification(push, appName, language.current),
        playSound: (key) => sound.current?.request(key),
        resetSound: () => sound.current?.reset(),
        dispatch: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
        readStorage: (key) => readItem("local", key),
        writeStorage: (key, value) => void writeItem("local", key, value),
        setTimer: (go, ms) => setTimeout(go, ms),
        clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
        random: Math.random,
      },
      {
        onItems: (items) => outputs.current.onItems(items),
        onUnread: (count) => outputs.current.onSupportUnread(count),
      },
    );
    run.current = current;
    const refresh = () => {
      current.refreshNotices();
      current.refreshUnread();
    };
    window.addEventListener("focus", refresh);
    window.addEventListener(PAGE_EVENTS.notificationsRefresh, refresh);
    const stopReadMarks = onPageEvent<{ answered?: Promise<unknown> } | undefined>(PAGE_EVENTS.supportReadMarked, (detail) =>
      current.readMarked(detail?.answered ?? Promise.resolve()),
    );
    return () => {
      stopReadMarks();
      window.removeEventListener("focus", refresh);
      window.removeEventListener(PAGE_EVENTS.notificationsRefresh, refresh);
      current.stop();
      run.current = null;
    };
  }, [shell, email, appName, notify, externalSupport]);

  useVisibleInterval(shell && signedIn, REFRESH_INTERVAL_MS, () => {
    run.current?.refreshNotices();
    run.current?.refreshUnread();
  });

  return null;
}
