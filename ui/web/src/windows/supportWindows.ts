// The main window's side of the support chat's two extra windows: the message menu and the media
// viewer. Both are created hidden ahead of use so that a right click or a click on a picture
// shows at once; the menu window is reused, the media window closes after each medium and a new
// one is prepared for the next.
import { bridge as pageBridge, type Bridge, type Unlisten } from "../bridge/bridge";
import { documentVisible } from "../components/ui/document-visibility";
import { BACKEND_EVENTS, WINDOW_EVENTS } from "../bridge/events";
import { menuPosition, menuSize, logicalMonitor, mediaOrigin, type Rect, type ScreenMonitor } from "./placement";
import {
  MEDIA_WINDOW_LABEL,
  MEDIA_WINDOW_URL,
  MENU_WINDOW_LABEL,
  MENU_WINDOW_URL,
  readMenuResult,
  type MenuAction,
  type MenuResult,
  type MediaRequest,
} from "./protocol";

export const NO_MONITOR = "无法读取当前屏幕";
const TRANSPARENT = "#00000000";

export interface OpenMenuOptions {
  // The pointer in the main window's CSS pixels.
  x: number;
  y: number;
  selected?: string | null;
  actions: MenuAction[];
  onResult: (result: MenuResult) => void;
}

export type MediaPayload = Omit<MediaRequest, "origin">;

export interface SupportWindows {
  prepareMessageMenu(): Promise<void>;
  // Closes the menu's window once it stands; the next use prepares it again.
  releaseMessageMenu(): Promise<void>;
  openMessageMenu(options: OpenMenuOptions): Promise<void>;
  prepareMediaPlayer(): Promise<void>;
  openMediaPlayer(payload: MediaPayload, rect?: Rect | null): Promise<void>;
}

function readMonitor(value: unknown): ScreenMonitor | null {
  if (typeof value !== "object" || value === null) return null;
  const { position, size, scaleFactor } = value as Record<string, unknown>;
  const p = position as Record<string, unknown> | undefined;
  const s = size as Record<string, unknown> | undefined;
  if (typeof p?.x !== "number" || typeof p?.y !== "number") return null;
  if (typeof s?.width !== "number" || typeof s?.height !== "number") return null;
  return {
    position: { x: p.x, y: p.y },
    size: { width: s.width, height: s.height },
    scaleFactor: typeof scaleFactor === "number" && scaleFactor > 0 ? scaleFactor : 1,
  };
}

// The text box whose focus and selection the menu takes away and gives back when it closes.
interface ComposeFocus {
  element: HTMLInputElement | HTMLTextAreaElement;
  start: number | null;
  end: number | null;
}

function rememberCompose(): ComposeFocus | null {
  const element = typeof document === "undefined" ? null : document.activeElement;
  if (!(element instanceof HTMLTextAreaElement || element instanceof HTMLInputElement)) return null;
  try {
    return { element, start: element.selectionStart, end: element.selectionEnd };
  } catch {
    return { element, start: null, end: null };
  }
}

function restoreCompose(focus: ComposeFocus | null): void {
  if (!focus || !focus.element.isConnected) return;
  focus.element.focus();
  if (focus.start === null || focus.end === null) return;
  try {
    focus.element.setSelectionRange(focus.start, focus.end);
  } catch {
    // Inputs of some types keep no selection.
  }
}

// A window's readiness: settled by its ready event, or refused when the window goes away first.
// Nobody may be waiting when it is refused, so the refusal is not reported as unhandled.
function readySignal(): { ready: Promise<void>; signalReady: () => void; signalGone: (reason: string) => void } {
  let signalReady!: () => void;
  let signalGone!: (reason: string) => void;
  const ready = new Promise<void>((resolve, reject) => {
    signalReady = resolve;
    signalGone = reject;
  });
  ready.catch(() => {});
  return { ready, signalReady, signalGone };
}

// A failed preparation is forgotten so that the next use tries again; `forget` is told which
// attempt failed, so a newer one is kept.
function forgottenOnFailure(attempt: Promise<void>, forget: (attempt: Promise<void>) => unknown): Promise<void> {
  attempt.catch(() => forget(attempt));
  return attempt;
}

export function createSupportWindows(getBridge: () => Bridge = pageBridge): SupportWindows {
  let menu: Promise<void> | null = null;
  let menuListeners: Unlisten[] = [];
  let menuHandler: ((result: MenuResult) => void) | null = null;
  let compose: ComposeFocus | null = null;

  let media: Promise<void> | null = null;
  let mediaListeners: Unlisten[] = [];
  let reprepareMedia = false;

  const monitorOfMain = async (): Promise<ScreenMonitor> => {
    const monitor = readMonitor(await getBridge().invoke("shell.window.current_monitor"));
    if (!monitor) throw NO_MONITOR;
    return monitor;
  };

  const mainPlace = async () => {
    const b = getBridge();
    const [position, scale] = await Promise.all([
      b.invoke<{ x: number; y: number }>("shell.window.inner_position"),
      b.invoke<number>("shell.window.scale_factor"),
    ]);
    return { x: Number(position?.x) || 0, y: Number(position?.y) || 0, scale: Number(scale) || 1 };
  };

  const forgetMenu = () => {
    for (const stop of menuListeners) stop();
    menuListeners = [];
    menu = null;
    menuHandler = null;
  };

  const forgetMedia = () => {
    for (const stop of mediaListeners) stop();
    mediaListeners = [];
    media = null;
  };

  const prepareMenu = async (): Promise<void> => {
    const b = getBridge();
    const monitor = await monitorOfMain();
    const { ready, signalReady, signalGone } = readySignal();
    menuListeners.push(
      await b.once(WINDOW_EVENTS.supportMenuReady, () => signalReady()),
      await b.listen(WINDOW_EVENTS.supportMenuResult, (payload) => {
        const result = readMenuResult(payload);
        if (result) menuHandler?.(result);
      }),
      await b.listen(WINDOW_EVENTS.supportMenuClosed, () => {
        const focus = compose;
        compose = null;
        restoreCompose(focus);
      }),
      await b.listen<{ label?: unknown }>(BACKEND_EVENTS.windowDestroyed, (payload) => {
        if (payload?.label !== MENU_WINDOW_LABEL) return;
        forgetMenu();
        signalGone("message menu window closed");
      }),
    );
    const labels = await b.invoke<string[]>("shell.window.get_all_windows");
    if (!Array.isArray(labels) || !labels.includes(MENU_WINDOW_LABEL)) {
      const size = menuSize(monitor);
      await b.invoke("shell.webview.create_webview_window", {
        label: MENU_WINDOW_LABEL,
        url: MENU_WINDOW_URL,
        title: "消息菜单",
        width: size.width,
        height: size.height,
        center: false,
        visible: false,
        focus: false,
        decorations: false,
        shadow: false,
        resizable: false,
        alwaysOnTop: true,
        skipTaskbar: true,
        transparent: true,
        backgroundColor: TRANSPARENT,
      });
    }
    // A window that already stands (or has loaded meanwhile) answers the ping; a new one also
    // says it is ready on its own once its page has started.
    await b.emitTo(MENU_WINDOW_LABEL, WINDOW_EVENTS.supportMenuPing);
    await ready;
  };

  const prepareMedia = async (): Promise<void> => {
    const b = getBridge();
    const monitor = await monitorOfMain();
    const { ready, signalReady, signalGone } = readySignal();
    mediaListeners.push(
      await b.once(WINDOW_EVENTS.supportOverlayReady, () => signalReady()),
      await b.listen<{ label?: unknown }>(BACKEND_EVENTS.windowDestroyed, (payload) => {
        if (payload?.label !== MEDIA_WINDOW_LABEL) return;
        forgetMedia();
        signalGone("media window closed");
        // The viewer closes itself after each medium; the next one should open without waiting
        // for a new window.
        if (reprepareMedia) void windows.prepareMediaPlayer().catch((error) => console.error("媒体窗口准备失败", error));
      }),
    );
    const labels = await b.invoke<string[]>("shell.window.get_all_windows");
    if (Array.isArray(labels) && labels.includes(MEDIA_WINDOW_LABEL)) return; // left by an earlier page
    const area = logicalMonitor(monitor);
    await b.invoke("shell.webview.create_webview_window", {
      label: MEDIA_WINDOW_LABEL,
      url: MEDIA_WINDOW_URL,
      title: "媒体预览",
      x: Math.round(area.left),
      y: Math.round(area.top),
      width: Math.round(area.width),
      height: Math.round(area.height),
      center: false,
      visible: false,
      focus: false,
      decorations: false,
      shadow: false,
      resizable: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      fullscreen: false,
      transparent: true,
      backgroundColor: TRANSPARENT,
    });
    await ready;
  };

  const windows: SupportWindows = {
    prepareMessageMenu() {
      if (!menu) menu = forgottenOnFailure(prepareMenu(), (attempt) => menu === attempt && forgetMenu());
      return menu;
    },

    async releaseMessageMenu() {
      const prepared = menu;
      if (!prepared) return;
      // A preparation under way is let finish, so that its window does not stay behind.
      if (!(await prepared.then(() => true, () => false))) return;
      // The window's destroyed event forgets it; a newer preparation meanwhile is left alone.
      if (menu === prepared) await getBridge().invoke("shell.window.close", { label: MENU_WINDOW_LABEL });
    },

    async openMessageMenu({ x, y, selected, actions, onResult }) {
      await windows.prepareMessageMenu();
      compose = rememberCompose();
      const b = getBridge();
      const [main, monitor] = await Promise.all([mainPlace(), monitorOfMain()]);
      const place = menuPosition(main, { x, y }, monitor);
      menuHandler = onResult;
      await b.invoke("shell.window.set_position", { label: MENU_WINDOW_LABEL, x: place.x, y: place.y });
      await b.emitTo(MENU_WINDOW_LABEL, WINDOW_EVENTS.supportMenuOpen, {
        x: 8,
        y: 8,
        selected: selected ?? null,
        actions: actions.map(({ id, label, icon }) => ({ id, label, icon })),
      });
    },

    prepareMediaPlayer() {
      reprepareMedia = true;
      if (!media) media = forgottenOnFailure(prepareMedia(), (attempt) => media === attempt && forgetMedia());
      return media;
    },

    async openMediaPlayer(payload, rect) {
      await windows.prepareMediaPlayer();
      let origin: Rect | null = null;
      if (rect) {
        const [main, monitor] = await Promise.all([mainPlace(), monitorOfMain()]);
        origin = mediaOrigin(main, rect, monitor);
      }
      await getBridge().emitTo(MEDIA_WINDOW_LABEL, WINDOW_EVENTS.supportOverlayOpen, {
        ...payload,
        name: payload.name || "媒体预览",
        origin,
      });
    },
  };
  return windows;
}

let shared: SupportWindows | null = null;

function page(): SupportWindows {
  shared ??= createSupportWindows();
  return shared;
}

export const prepareMessageMenu = () => page().prepareMessageMenu();
export const releaseMessageMenu = () => page().releaseMessageMenu();
export const openMessageMenu = (options: OpenMenuOptions) => page().openMessageMenu(options);
export const prepareMediaPlayer = () => page().prepareMediaPlayer();
export const openMediaPlayer = (payload: MediaPayload, rect?: Rect | null) => page().openMediaPlayer(payload, rect);

export type { MenuAction, MenuResult, MediaRequest, Rect };

// The message menu's window is made ahead of the first right click while the main window shows,
// and closed while it is hidden: its page holds memory in the web process it shares with the main
// window, and nobody opens a menu from the tray. Returns the function that stops following the
// main window's visibility.
export function keepMessageMenuWhileShown(windows: SupportWindows = page()): () => void {
  const warn = (error: unknown) => console.warn("消息菜单准备失败", error);
  const follow = () => {
    if (documentVisible()) windows.prepareMessageMenu().catch(warn);
    else windows.releaseMessageMenu().catch(warn);
  };
  if (documentVisible()) windows.prepareMessageMenu().catch(warn);
  document.addEventListener("visibilitychange", follow);
  return () => document.removeEventListener("visibilitychange", follow);
}
