import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { WINDOW_EVENTS } from "../bridge/events";
import { createFakeBackend, type FakeBackend } from "../bridge/fakeBackend";
import { MediaViewerWindow } from "./MediaViewerWindow";
import { originFromQuery, requestFromQuery } from "./mediaRequest";
import { MEDIA_WINDOW_LABEL, MENU_WINDOW_LABEL } from "./protocol";
import { SupportMenuWindow } from "./SupportMenuWindow";

interface Window {
  backend: FakeBackend;
  toMain: { event: string; payload: unknown }[];
  // What the window did with itself, in order: shown, focused, hidden, closed.
  steps: string[];
  restore: () => void;
}

function supportWindow(label: string): Window {
  const backend = createFakeBackend();
  backend.label = label;
  const win: Window = { backend, toMain: [], steps: [], restore: () => {} };
  backend.on("shell.event.emit_to", (args) => {
    if (args.target === "main") {
      win.toMain.push({ event: String(args.event), payload: args.payload ?? null });
      win.steps.push(`main:${String(args.event)}`);
    }
  });
  backend.on("support_overlay_level", () => null);
  for (const [command, step] of [
    ["shell.window.show", "shown"],
    ["shell.window.set_focus", "focused"],
    ["shell.window.hide", "hidden"],
  ] as const) {
    backend.on(command, () => void win.steps.push(step));
  }
  backend.on("shell.window.close", (args) => void win.steps.push(`closed:${String(args.label)}`));
  win.restore = installBridge(createBridge(backend.transport, { insideShell: true, label, endpoint: SHELL_ENDPOINT }));
  return win;
}

const events = (win: Window) => win.toMain.map((sent) => sent.event);

describe("the message menu window", () => {
  let win: Window;
  beforeEach(() => {
    win = supportWindow(MENU_WINDOW_LABEL);
  });
  afterEach(() => win.restore());

  async function openMenu(payload: unknown) {
    await act(async () => win.backend.push(WINDOW_EVENTS.supportMenuOpen, payload));
    await waitFor(() => expect(win.steps).toContain("focused"));
  }

  it("says it is ready after start-up, and again for a ping before any request", async () => {
    render(<SupportMenuWindow />);
    await waitFor(() => expect(events(win)).toEqual([WINDOW_EVENTS.supportMenuReady]));
    expect(document.documentElement.classList.contains("support-overlay-document")).toBe(true);
    await act(async () => win.backend.push(WINDOW_EVENTS.supportMenuPing, null));
    await waitFor(() => expect(events(win)).toEqual([WINDOW_EVENTS.supportMenuReady, WINDOW_EVENTS.supportMenuReady]));
  });

  it("answers a ping even when the start-up command failed", async () => {
    win.backend.on("support_overlay_level", () => {
      throw "overlay level failed";
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<SupportMenuWindow />);
    await waitFor(() => expect(win.backend.calls.some((call) => call.command === "support_overlay_level")).toBe(true));
    await act(async () => win.backend.push(WINDOW_EVENTS.supportMenuPing, null));
    await waitFor(() => expect(events(win)).toEqual([WINDOW_EVENTS.supportMenuReady]));
  });

  it("shows the request, sends a picked reaction, then hides and says so", async () => {
    render(<SupportMenuWindow />);
    await waitFor(() => expect(events(win)).toContain(WINDOW_EVENTS.supportMenuReady));
    await openMenu({ x: 8, y: 8, selected: "🔥", actions: [{ id: "copy", label: "复制", icon: "copy" }] });
    expect(screen.getByRole("menu").style.left).toBe("8px");
    expect(screen.getByRole("button", { name: "回应 🔥" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("group", { name: "快捷表情回应" }).querySelectorAll("button")).toHaveLength(8);
    fireEvent.click(screen.getByRole("button", { name: "回应 👍" }));
    await waitFor(() => expect(win.steps.at(-1)).toBe(`main:${WINDOW_EVENTS.supportMenuClosed}`));
    expect(win.steps.slice(-3)).toEqual([`main:${WINDOW_EVENTS.supportMenuResult}`, "hidden", `main:${WINDOW_EVENTS.supportMenuClosed}`]);
    expect(win.toMain.find((sent) => sent.event === WINDOW_EVENTS.supportMenuResult)?.payload).toEqual({ emoji: "👍" });
  });

  it.each([
    [2, 0],
    [3, 1],
  ])("%i actions show %i separators, and an action is sent by its id", async (count, separators) => {
    render(<SupportMenuWindow />);
    const actions = [
      { id: "reply", label: "回复", icon: "reply" },
      { id: "copy", label: "复制", icon: "copy" },
      { id: "save", label: "保存附件", icon: "download" },
    ].slice(0, count);
    await openMenu({ x: 8, y: 8, actions });
    expect(screen.getAllByRole("menuitem")).toHaveLength(count);
    expect(screen.queryAllByRole("separator")).toHaveLength(separators);
    fireEvent.click(screen.getAllByRole("menuitem")[1]!);
    await waitFor(() => expect(win.toMain.find((sent) => sent.event === WINDOW_EVENTS.supportMenuResult)?.payload).toEqual({ action: "copy" }));
  });

  it("hides without a result when it loses the focus or on Escape", async () => {
    render(<SupportMenuWindow />);
    await openMenu({ x: 8, y: 8, actions: [] });
    fireEvent.blur(window);
    await waitFor(() => expect(events(win)).toContain(WINDOW_EVENTS.supportMenuClosed));
    expect(events(win)).not.toContain(WINDOW_EVENTS.supportMenuResult);
    win.steps.length = 0;
    await openMenu({ x: 8, y: 8, actions: [] });
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(win.steps).toContain("hidden"));
  });

  it("hides when the focus came and went before the shell answered the request for it", async () => {
    render(<SupportMenuWindow />);
    await waitFor(() => expect(events(win)).toContain(WINDOW_EVENTS.supportMenuReady));
    // A blur of the hidden window, before it ever had the focus, leaves the next menu open.
    fireEvent.blur(window);
    win.backend.on("shell.window.set_focus", () => {
      win.steps.push("focused");
      fireEvent.focus(window);
      fireEvent.blur(window);
    });
    await openMenu({ x: 8, y: 8, actions: [] });
    await waitFor(() => expect(events(win)).toContain(WINDOW_EVENTS.supportMenuClosed));
    expect(win.steps.slice(-2)).toEqual(["hidden", `main:${WINDOW_EVENTS.supportMenuClosed}`]);
    expect(events(win)).not.toContain(WINDOW_EVENTS.supportMenuResult);

    win.backend.on("shell.window.set_focus", () => void win.steps.push("focused"));
    win.steps.length = 0;
    await openMenu({ x: 8, y: 8, actions: [] });
    await act(async () => {});
    expect(win.steps).toEqual(["shown", "focused"]);
  });

  it("brings out the picker, and a second request puts it away again", async () => {
    const { container } = render(<SupportMenuWindow />);
    await openMenu({ x: 8, y: 8, actions: [{ id: "copy", label: "复制", icon: "copy" }] });
    const holder = container.querySelector(".support-emoji-warm") as HTMLElement;
    expect(holder.getAttribute("aria-hidden")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "更多表情" }));
    expect(holder.classList.contains("support-emoji-ready")).toBe(true);
    expect(holder.hasAttribute("aria-hidden")).toBe(false);
    expect((container.querySelector(".support-reaction-picker") as HTMLElement).hidden).toBe(true);
    expect((container.querySelector(".support-message-actions") as HTMLElement).hidden).toBe(true);

    await openMenu({ x: 20, y: 30, actions: [{ id: "reply", label: "回复", icon: "reply" }] });
    expect(holder.classList.contains("support-emoji-ready")).toBe(false);
    expect((container.querySelector(".support-reaction-picker") as HTMLElement).hidden).toBe(false);
    expect(screen.getByRole("menu").style.top).toBe("30px");
    expect(screen.getByRole("menuitem").textContent).toBe("回复");
  });

  it("sends an emoji picked in the full picker", async () => {
    render(<SupportMenuWindow />);
    await openMenu({ x: 8, y: 8, actions: [] });
    fireEvent.click(screen.getByRole("button", { name: "更多表情" }));
    fireEvent.click(screen.getByRole("button", { name: "回应 😃" }));
    await waitFor(() => expect(win.toMain.find((sent) => sent.event === WINDOW_EVENTS.supportMenuResult)?.payload).toEqual({ emoji: "😃" }));
  });
});

describe("the media viewer window", () => {
  let win: Window;
  beforeEach(() => {
    win = supportWindow(MEDIA_WINDOW_LABEL);
    window.history.replaceState(null, "", "/index.html?player=video&warm=1");
  });
  afterEach(() => {
    win.restore();
    vi.useRealTimers();
  });

  async function ready() {
    render(<MediaViewerWindow />);
    await waitFor(() => expect(events(win)).toEqual([WINDOW_EVENTS.supportOverlayReady]));
  }

  it("shows a medium with an address without asking for a preview", async () => {
    await ready();
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "a1", name: "cat.png", src: "data:image/png;base64,AA==" }));
    await waitFor(() => expect(win.steps).toContain("focused"));
    expect(screen.getByAltText("cat.png").getAttribute("src")).toBe("data:image/png;base64,AA==");
    expect(win.backend.calls.some((call) => call.command === "support_preview")).toBe(false);
  });

  it("shows only the second of two quick requests, even when the first answer comes later", async () => {
    const answers = new Map<string, (value: unknown) => void>();
    win.backend.on("support_preview", (args) => new Promise((resolve) => answers.set(String(args.id), resolve)));
    await ready();
    await act(async () => {
      win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "first", name: "one.png" });
      win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "second", name: "two.png" });
    });
    await waitFor(() => expect(answers.has("second")).toBe(true));
    expect(answers.has("first")).toBe(false);
    await act(async () => answers.get("second")!({ src: "data:image/png;base64,Ag==" }));
    await screen.findByAltText("two.png");
    expect(screen.queryByAltText("one.png")).toBeNull();
  });

  it("drops a slower answer for a request that was replaced", async () => {
    const answers: ((value: unknown) => void)[] = [];
    win.backend.on("support_preview", () => new Promise((resolve) => answers.push(resolve)));
    await ready();
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "first", name: "one.png" }));
    await waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "second", name: "two.png" }));
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]!({ src: "data:two" }));
    await act(async () => answers[0]!({ src: "data:one" }));
    expect(screen.getByAltText("two.png").getAttribute("src")).toBe("data:two");
  });

  it("says so when the preview address cannot be had, or the picture fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    win.backend.on("support_preview", () => {
      throw "附件不可用";
    });
    await ready();
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "video", attachment: "v", name: "v.mp4" }));
    expect((await screen.findByRole("alert")).textContent).toBe("媒体加载失败，请关闭后重试");
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "a", name: "a.png", src: "data:bad" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    fireEvent.error(screen.getByAltText("a.png"));
    expect((await screen.findByRole("alert")).textContent).toBe("图片加载失败");
  });

  it("closes itself after the exit, pausing and muting the video", async () => {
    await ready();
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "video", attachment: "v", name: "v.mp4", src: "data:video" }));
    await waitFor(() => expect(win.steps).toContain("focused"));
    const overlay = document.querySelector(".support-desktop-overlay")!;
    fireEvent.keyDown(window, { key: "Escape" });
    expect(overlay.classList.contains("support-overlay-exiting")).toBe(true);
    expect(pause).toHaveBeenCalled();
    expect((screen.getByLabelText("客服视频附件") as HTMLVideoElement).muted).toBe(true);
    await waitFor(() => expect(win.steps).toContain(`closed:${MEDIA_WINDOW_LABEL}`));
  });

  it("stays usable when the window cannot be closed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    win.backend.on("shell.window.close", () => {
      throw "window.close not allowed";
    });
    await ready();
    await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "a", name: "a.png", src: "data:a" }));
    fireEvent.click(await screen.findByAltText("a.png"));
    expect((await screen.findByRole("alert")).textContent).toBe("关闭失败，请重试");
    expect(document.querySelector(".support-overlay-exiting")).toBeNull();
  });

  describe("the grow and shrink animations", () => {
    let animate: ReturnType<typeof vi.fn>;
    beforeEach(() => {
      animate = vi.fn(() => ({ finished: Promise.resolve() }));
      Object.defineProperty(HTMLElement.prototype, "animate", { configurable: true, value: animate });
      vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(DOMRect.fromRect({ x: 100, y: 100, width: 400, height: 200 }));
    });
    afterEach(() => {
      delete (HTMLElement.prototype as { animate?: unknown }).animate;
      vi.unstubAllGlobals();
    });

    async function openAndLoad(origin: unknown) {
      await ready();
      await act(async () => win.backend.push(WINDOW_EVENTS.supportOverlayOpen, { kind: "image", attachment: "a", name: "a.png", src: "data:a", origin }));
      const image = await screen.findByAltText("a.png");
      Object.defineProperty(image, "naturalWidth", { value: 400 });
      Object.defineProperty(image, "naturalHeight", { value: 200 });
      fireEvent.load(image);
      return image;
    }

    it("grows the medium out of its origin once, and shrinks it back on leaving", async () => {
      const image = await openAndLoad({ left: 0, top: 0, width: 40, height: 20 });
      expect(animate).toHaveBeenCalledTimes(1);
      expect(animate.mock.calls[0]![0]).toEqual([{ transform: "translate(-280px, -190px) scale(0.1, 0.1)" }, { transform: "none" }]);
      expect(animate.mock.calls[0]![1]).toMatchObject({ duration: 160 });
      fireEvent.load(image);
      expect(animate).toHaveBeenCalledTimes(1);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(animate).toHaveBeenCalledTimes(2);
      expect(animate.mock.calls[1]![0]).toEqual([{ transform: "none" }, { transform: "translate(-280px, -190px) scale(0.1, 0.1)" }]);
      expect(animate.mock.calls[1]![1]).toMatchObject({ duration: 180, fill: "forwards" });
    });

    it("shows a medium without an origin, or under reduced motion, without animating", async () => {
      const image = await openAndLoad(null);
      fireEvent.keyDown(window, { key: "Escape" });
      expect(animate).not.toHaveBeenCalled();
      image.remove();
    });

    it("does not animate when the system asks for reduced motion", async () => {
      vi.stubGlobal("matchMedia", (query: string) => ({ matches: query.includes("reduce") }));
      await openAndLoad({ left: 0, top: 0, width: 40, height: 20 });
      fireEvent.keyDown(window, { key: "Escape" });
      expect(animate).not.toHaveBeenCalled();
    });
  });

  it.each([
    ["", null],
    ["not json", null],
    ['{"left":1,"top":2,"width":3,"height":4}', { left: 1, top: 2, width: 3, height: 4 }],
    ['{"left":"1","top":2,"width":3,"height":4}', null],
    ["[1,2,3,4]", null],
  ])("reads the origin %j as %j", (text, expected) => {
    expect(originFromQuery(text)).toEqual(expected);
  });

  it("opens a request from a page address without warm", () => {
    expect(requestFromQuery("?player=image&attachment=a9&origin=%7Bbroken")).toEqual({
      kind: "image",
      attachment: "a9",
      name: "媒体预览",
      local: undefined,
      origin: null,
      src: null,
    });
    expect(requestFromQuery("?player=video&warm=1")).toBeNull();
  });
});
