import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, type Bridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { BACKEND_EVENTS, WINDOW_EVENTS } from "../bridge/events";
import { createFakeBackend, type FakeBackend } from "../bridge/fakeBackend";
import { mediaOrigin, menuPosition, type ScreenMonitor } from "./placement";
import { MEDIA_WINDOW_LABEL, MENU_WINDOW_LABEL, readRect } from "./protocol";
import { setDocumentHidden } from "../test/visibility";
import { createSupportWindows, keepMessageMenuWhileShown, NO_MONITOR } from "./supportWindows";

const MONITOR: ScreenMonitor = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

describe("menu placement", () => {
  it.each([
    // [main window, pointer, monitor, expected corner]
    ["in the middle", { x: 100, y: 100, scale: 1 }, { x: 400, y: 300 }, MONITOR, { x: 348, y: 392 }],
    ["near the right edge: the right edges meet", { x: 1500, y: 100, scale: 1 }, { x: 400, y: 300 }, MONITOR, { x: 1920 - 360, y: 392 }],
    ["near the bottom edge", { x: 100, y: 700, scale: 1 }, { x: 10, y: 300 }, MONITOR, { x: 0, y: 1080 - 470 }],
    ["left of the monitor", { x: 0, y: 0, scale: 1 }, { x: 5, y: 5 }, MONITOR, { x: 0, y: 0 }],
    [
      "a scaled window on a second, scaled monitor",
      { x: 3840, y: 200, scale: 2 },
      { x: 300, y: 100 },
      { position: { x: 3840, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 },
      { x: 1920 + 300 - 152, y: 100 + 100 - 8 },
    ],
  ])("%s", (_name, main, pointer, monitor, expected) => {
    expect(menuPosition(main, pointer, monitor)).toEqual(expected);
  });

  it("a monitor smaller than the menu pins the menu to its corner", () => {
    const small: ScreenMonitor = { position: { x: 0, y: 0 }, size: { width: 300, height: 400 }, scaleFactor: 1 };
    expect(menuPosition({ x: 0, y: 0, scale: 1 }, { x: 250, y: 350 }, small)).toEqual({ x: 0, y: 0 });
  });

  it("maps the inline rectangle into the media window's coordinates", () => {
    const monitor: ScreenMonitor = { position: { x: 1920, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 };
    expect(mediaOrigin({ x: 2120, y: 100, scale: 2 }, { left: 10, top: 20, width: 100, height: 50 }, monitor)).toEqual({
      left: 110,
      top: 70,
      width: 100,
      height: 50,
    });
  });

  it.each([
    [{ left: 1, top: 2, width: 3, height: 4 }, { left: 1, top: 2, width: 3, height: 4 }],
    [{ left: "1", top: 2, width: 3, height: 4 }, null],
    [{ left: 1, top: 2, width: 3 }, null],
    [{ left: Number.NaN, top: 2, width: 3, height: 4 }, null],
    ["{}", null],
    [null, null],
  ])("reads a rectangle %j as %j", (value, expected) => {
    expect(readRect(value)).toEqual(expected);
  });
});

// A fake shell for the main window: it keeps the windows that were created, and each support
// window's page answers as the real one does once it has "loaded".
interface Shell {
  backend: FakeBackend;
  bridge: Bridge;
  windows: Map<string, Record<string, unknown>>;
  sentTo: { target: string; event: string; payload: unknown }[];
  answerPings: boolean;
  monitor: ScreenMonitor | null;
}

function fakeShell(): Shell {
  const backend = createFakeBackend();
  const shell: Shell = {
    backend,
    bridge: createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }),
    windows: new Map(),
    sentTo: [],
    answerPings: true,
    monitor: MONITOR,
  };
  backend.on("shell.window.current_monitor", () => shell.monitor);
  backend.on("shell.window.inner_position", () => ({ x: 100, y: 50 }));
  backend.on("shell.window.scale_factor", () => 1);
  backend.on("shell.window.get_all_windows", () => ["main", ...shell.windows.keys()]);
  backend.on("shell.window.set_position", (args) => {
    const window = shell.windows.get(String(args.label));
    if (!window) throw "no such window";
    Object.assign(window, { x: args.x, y: args.y });
  });
  backend.on("shell.webview.create_webview_window", (args) => {
    shell.windows.set(String(args.label), { ...args });
    // The new page starts and says it is ready, a moment later.
    const ready = args.label === MEDIA_WINDOW_LABEL ? WINDOW_EVENTS.supportOverlayReady : WINDOW_EVENTS.supportMenuReady;
    setTimeout(() => backend.push(ready, null), 0);
  });
  backend.on("shell.event.emit_to", (args) => {
    shell.sentTo.push({ target: String(args.target), event: String(args.event), payload: args.payload });
    if (args.event === WINDOW_EVENTS.supportMenuPing && shell.answerPings && shell.windows.has(MENU_WINDOW_LABEL)) {
      backend.push(WINDOW_EVENTS.supportMenuReady, null);
    }
  });
  return shell;
}

function destroy(shell: Shell, label: string) {
  shell.windows.delete(label);
  shell.backend.push(BACKEND_EVENTS.windowDestroyed, { label });
}

describe("the message menu window", () => {
  let shell: Shell;
  beforeEach(() => {
    shell = fakeShell();
  });

  it("is created hidden, transparent and unfocused once, and reused for every request", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    const first = windows.prepareMessageMenu();
    // A request while the window is still being prepared waits for the same preparation.
    const open = windows.openMessageMenu({ x: 10, y: 10, actions: [], onResult: () => {} });
    expect(windows.prepareMessageMenu()).toBe(first);
    await Promise.all([first, open]);
    await windows.openMessageMenu({ x: 20, y: 20, actions: [], onResult: () => {} });

    const created = shell.backend.calls.filter((call) => call.command === "shell.webview.create_webview_window");
    expect(created).toHaveLength(1);
    expect(created[0]!.args).toMatchObject({
      label: MENU_WINDOW_LABEL,
      url: "index.html?supportMenu=warm",
      title: "消息菜单",
      width: 360,
      height: 470,
      visible: false,
      focus: false,
      decorations: false,
      shadow: false,
      resizable: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      transparent: true,
      backgroundColor: "#00000000",
    });
  });

  it("is closed while the main window is hidden, also when hidden during its preparation, and made again when it shows", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    shell.backend.on("shell.window.close", (args) => destroy(shell, String(args.label)));
    const created = () => shell.backend.calls.filter((call) => call.command === "shell.webview.create_webview_window").length;
    const stop = keepMessageMenuWhileShown(windows);
    try {
      // Hidden before the new window has said it is ready: it is closed once it stands.
      setDocumentHidden(true);
      await vi.waitFor(() => expect(created()).toBe(1));
      await vi.waitFor(() => expect(shell.windows.has(MENU_WINDOW_LABEL)).toBe(false));

      setDocumentHidden(false);
      await vi.waitFor(() => expect(shell.windows.has(MENU_WINDOW_LABEL)).toBe(true));
      await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: () => {} });
      expect(created()).toBe(2);

      setDocumentHidden(true);
      await vi.waitFor(() => expect(shell.windows.has(MENU_WINDOW_LABEL)).toBe(false));
      // A menu asked for meanwhile makes its window again.
      await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: () => {} });
      expect(created()).toBe(3);
      expect(shell.windows.has(MENU_WINDOW_LABEL)).toBe(true);
    } finally {
      stop();
      setDocumentHidden(false);
    }
  });

  it("moves the window to the pointer and sends the request with the menu 8 px inside", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    const actions = [
      { id: "reply", label: "回复", icon: "reply" },
      { id: "copy", label: "复制", icon: "copy" },
    ];
    await windows.openMessageMenu({ x: 300, y: 200, selected: "👍", actions, onResult: () => {} });
    expect(shell.windows.get(MENU_WINDOW_LABEL)).toMatchObject({ x: 100 + 300 - 152, y: 50 + 200 - 8 });
    expect(shell.sentTo.at(-1)).toEqual({
      target: MENU_WINDOW_LABEL,
      event: WINDOW_EVENTS.supportMenuOpen,
      payload: { x: 8, y: 8, selected: "👍", actions },
    });
  });

  it("hands a result to the handler of the request that is open", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    const first = vi.fn();
    const second = vi.fn();
    await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: first });
    await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: second });
    shell.backend.push(WINDOW_EVENTS.supportMenuResult, { emoji: "🔥" });
    shell.backend.push(WINDOW_EVENTS.supportMenuResult, { action: "copy" });
    shell.backend.push(WINDOW_EVENTS.supportMenuResult, { nonsense: true });
    expect(first).not.toHaveBeenCalled();
    expect(second.mock.calls).toEqual([[{ emoji: "🔥" }], [{ action: "copy" }]]);
  });

  it("gives focus and selection back to the compose box when the menu closes", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    const box = document.createElement("textarea");
    box.value = "hello world";
    document.body.append(box);
    box.focus();
    box.setSelectionRange(2, 5);
    await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: () => {} });
    box.blur();
    box.setSelectionRange(0, 0);
    shell.backend.push(WINDOW_EVENTS.supportMenuClosed, null);
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([2, 5]);
    box.remove();
  });

  it("fails without a monitor and tries again on the next use", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    shell.monitor = null;
    await expect(windows.prepareMessageMenu()).rejects.toBe(NO_MONITOR);
    shell.monitor = MONITOR;
    await expect(windows.prepareMessageMenu()).resolves.toBeUndefined();
  });

  it("forgets a destroyed window and makes a new one for the next request", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    const stale = vi.fn();
    await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: stale });
    destroy(shell, MENU_WINDOW_LABEL);
    shell.backend.push(WINDOW_EVENTS.supportMenuResult, { emoji: "👍" });
    expect(stale).not.toHaveBeenCalled();
    await windows.openMessageMenu({ x: 1, y: 1, actions: [], onResult: () => {} });
    expect(shell.backend.calls.filter((call) => call.command === "shell.webview.create_webview_window")).toHaveLength(2);
  });

  it("finds a window an earlier page left and waits for its answer to the ping", async () => {
    shell.windows.set(MENU_WINDOW_LABEL, {});
    const windows = createSupportWindows(() => shell.bridge);
    await windows.prepareMessageMenu();
    expect(shell.backend.calls.some((call) => call.command === "shell.webview.create_webview_window")).toBe(false);
    expect(shell.sentTo.map((sent) => sent.event)).toContain(WINDOW_EVENTS.supportMenuPing);
  });
});

describe("the media window", () => {
  let shell: Shell;
  afterEach(() => vi.restoreAllMocks());
  beforeEach(() => {
    shell = fakeShell();
  });

  it("covers the monitor and receives the request with the origin in its own coordinates", async () => {
    shell.monitor = { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 2 };
    shell.backend.on("shell.window.inner_position", () => ({ x: 2020, y: 40 }));
    shell.backend.on("shell.window.scale_factor", () => 2);
    const windows = createSupportWindows(() => shell.bridge);
    await windows.openMediaPlayer(
      { kind: "image", attachment: "a1", name: "", src: "data:image/png;base64,AA==" },
      { left: 10, top: 20, width: 80, height: 60 },
    );
    expect(shell.windows.get(MEDIA_WINDOW_LABEL)).toMatchObject({
      url: "index.html?player=video&warm=1",
      title: "媒体预览",
      x: 960,
      y: 0,
      width: 1280,
      height: 720,
      visible: false,
      focus: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      fullscreen: false,
      transparent: true,
    });
    expect(shell.sentTo.at(-1)).toEqual({
      target: MEDIA_WINDOW_LABEL,
      event: WINDOW_EVENTS.supportOverlayOpen,
      payload: {
        kind: "image",
        attachment: "a1",
        name: "媒体预览",
        src: "data:image/png;base64,AA==",
        origin: { left: 60, top: 40, width: 80, height: 60 },
      },
    });
  });

  it("sends no origin when the inline rectangle is unknown", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    await windows.openMediaPlayer({ kind: "video", attachment: "v1", name: "clip.mp4" });
    expect(shell.sentTo.at(-1)?.payload).toMatchObject({ kind: "video", origin: null });
  });

  it("prepares a fresh window after the viewer closed itself", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    await windows.openMediaPlayer({ kind: "video", attachment: "v1", name: "clip.mp4" });
    destroy(shell, MEDIA_WINDOW_LABEL);
    await vi.waitFor(() => expect(shell.windows.has(MEDIA_WINDOW_LABEL)).toBe(true));
    await windows.openMediaPlayer({ kind: "video", attachment: "v2", name: "clip.mp4" });
    expect(shell.backend.calls.filter((call) => call.command === "shell.webview.create_webview_window")).toHaveLength(2);
  });

  it("fails the open when the window cannot be made, and tries again next time", async () => {
    const windows = createSupportWindows(() => shell.bridge);
    shell.backend.on("shell.webview.create_webview_window", () => {
      throw "webview.create_webview_window not allowed on window \"main\"";
    });
    await expect(windows.openMediaPlayer({ kind: "image", attachment: "a", name: "x.png" })).rejects.toMatch("not allowed");
    expect(shell.sentTo.some((sent) => sent.event === WINDOW_EVENTS.supportOverlayOpen)).toBe(false);
    shell.backend.on("shell.webview.create_webview_window", (args) => {
      shell.windows.set(String(args.label), { ...args });
      setTimeout(() => shell.backend.push(WINDOW_EVENTS.supportOverlayReady, null), 0);
    });
    await windows.openMediaPlayer({ kind: "image", attachment: "a", name: "x.png" });
    expect(shell.sentTo.at(-1)?.event).toBe(WINDOW_EVENTS.supportOverlayOpen);
  });
});
