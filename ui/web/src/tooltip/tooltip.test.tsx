import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreferencesProvider } from "../preferences/PreferencesProvider";
import { Dialog, DialogContent } from "../components/ui/modal";
import { placeTooltip } from "./placement";
import { TooltipLayer } from "./TooltipLayer";

describe("tooltip placement", () => {
  const viewport = { width: 800, height: 600 };
  const tip = { width: 100, height: 24 };

  it.each([
    ["centred below", { left: 200, top: 100, width: 40, height: 40 }, { left: 170, top: 148 }],
    ["at the right edge ends 8 px before it", { left: 770, top: 100, width: 30, height: 30 }, { left: 692, top: 138 }],
    ["at the left edge starts 8 px in", { left: 0, top: 100, width: 20, height: 20 }, { left: 8, top: 128 }],
    ["at the bottom goes above", { left: 200, top: 560, width: 40, height: 30 }, { left: 170, top: 528 }],
    // 36 px below is exactly height + 12: not larger, so above.
    ["with just too little room below goes above", { left: 200, top: 500, width: 40, height: 64 }, { left: 170, top: 468 }],
    ["above but never over the top margin", { left: 200, top: 10, width: 40, height: 580 }, { left: 170, top: 8 }],
  ])("%s", (_name, target, expected) => {
    expect(placeTooltip(target, tip, viewport)).toEqual(expected);
  });
});

describe("tooltip layer", () => {
  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["en-US"]);
  });
  afterEach(() => vi.restoreAllMocks());

  function mount() {
    render(
      <PreferencesProvider>
        <button type="button" aria-label="刷新" data-testid="icon">
          <svg />
        </button>
        <button type="button" data-testid="text">设置</button>
        <button type="button" title="关闭" data-testid="titled">
          <svg />
          <span>x</span>
        </button>
        <span role="button" aria-hidden="true" aria-label="刷新" data-testid="hidden">
          <svg />
        </span>
        <a href="#a" aria-label="关于" data-testid="link">
          <img alt="" />
        </a>
        <input data-testid="field" />
        <TooltipLayer />
      </PreferencesProvider>,
    );
  }

  const tooltip = () => document.querySelector('[role="tooltip"]');

  it("shows the translated label of an icon-only button on hover and on focus", () => {
    mount();
    const icon = screen.getByTestId("icon");
    fireEvent.pointerOver(icon.querySelector("svg")!, { pointerType: "mouse" });
    expect(tooltip()?.textContent).toBe("Refresh");
    expect(tooltip()?.parentElement).toBe(document.body);
    expect(tooltip()?.className).toBe("instant-icon-tooltip");
    fireEvent.pointerOut(icon, { pointerType: "mouse", relatedTarget: document.body });
    expect(tooltip()).toBeNull();
    // The keyboard moves the focus onto it.
    fireEvent.keyDown(document.body, { key: "Tab" });
    act(() => icon.focus());
    expect(tooltip()?.textContent).toBe("Refresh");
    act(() => icon.blur());
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(screen.getByTestId("link"), { pointerType: "mouse" });
    expect(tooltip()?.textContent).toBe("About");
  });

  it("stays while the pointer moves inside the target, and hides on Escape, pointer-down and scroll", () => {
    mount();
    const icon = screen.getByTestId("icon");
    fireEvent.pointerOver(icon, { pointerType: "mouse" });
    fireEvent.pointerOut(icon, { pointerType: "mouse", relatedTarget: icon.querySelector("svg") });
    expect(tooltip()).not.toBeNull();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(icon, { pointerType: "mouse" });
    fireEvent.pointerDown(icon, { pointerType: "mouse" });
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(icon, { pointerType: "mouse" });
    fireEvent.scroll(window);
    expect(tooltip()).toBeNull();
  });

  it("gives none to text buttons, touch pointers and hidden targets", () => {
    mount();
    fireEvent.pointerOver(screen.getByTestId("text"), { pointerType: "mouse" });
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(screen.getByTestId("icon"), { pointerType: "touch" });
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(screen.getByTestId("hidden"), { pointerType: "mouse" });
    expect(tooltip()).toBeNull();
    fireEvent.pointerOver(screen.getByTestId("field"), { pointerType: "mouse" });
    expect(tooltip()).toBeNull();
  });

  it("keeps the native title away while showing and puts it back after", () => {
    mount();
    const titled = screen.getByTestId("titled");
    fireEvent.pointerOver(titled, { pointerType: "mouse" });
    expect(tooltip()?.textContent).toBe("Close");
    expect(titled.hasAttribute("title")).toBe(false);
    fireEvent.pointerOver(screen.getByTestId("icon"), { pointerType: "mouse" });
    expect(titled.getAttribute("title")).toBe("关闭");
    expect(tooltip()?.textContent).toBe("Refresh");
  });

  // A control that changes what it does under the pointer, and one that goes with its page.
  function Changing() {
    const [dark, setDark] = useState(false);
    const [shown, setShown] = useState(true);
    return (
      <>
        <button type="button" aria-label={dark ? "切换白天模式" : "切换暗黑模式"} onClick={() => setDark(!dark)} data-testid="theme">
          {dark ? <svg data-icon="sun" /> : <svg data-icon="moon" />}
        </button>
        {shown && (
          <button type="button" aria-label="设置" onClick={() => setShown(false)} data-testid="settings">
            <svg />
          </button>
        )}
      </>
    );
  }

  it("follows a label that changes under the pointer and goes with a control that goes away", async () => {
    render(
      <PreferencesProvider>
        <Changing />
        <TooltipLayer />
      </PreferencesProvider>,
    );
    const theme = screen.getByTestId("theme");
    fireEvent.pointerOver(theme.querySelector("svg")!, { pointerType: "mouse" });
    expect(tooltip()?.textContent).toBe("Switch to dark mode");
    // A keyboard press: no pointer-down to hide the tooltip first.
    fireEvent.click(theme);
    await waitFor(() => expect(tooltip()?.textContent).toBe("Switch to light mode"));

    const settings = screen.getByTestId("settings");
    fireEvent.keyDown(theme, { key: "Tab" });
    act(() => settings.focus());
    expect(tooltip()?.textContent).toBe("Settings");
    fireEvent.click(settings);
    expect(screen.queryByTestId("settings")).toBeNull();
    await waitFor(() => expect(tooltip()).toBeNull());
  });

  it("shows nothing for the focus a dialog gives as it opens", async () => {
    function Notices() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" aria-label="消息通知" data-testid="bell" onClick={() => setOpen(true)}>
            <svg />
          </button>
          <Dialog open={open} onOpenChange={setOpen}>
            <DialogContent title="我的消息" closeLabel="关闭消息">
              <button type="button" aria-label="全部标为已读" data-testid="mark">
                <svg />
              </button>
            </DialogContent>
          </Dialog>
        </>
      );
    }
    render(
      <PreferencesProvider>
        <Notices />
        <TooltipLayer />
      </PreferencesProvider>,
    );
    const bell = screen.getByTestId("bell");
    fireEvent.pointerDown(bell, { pointerType: "mouse" });
    fireEvent.click(bell);
    const close = await screen.findByRole("button", { name: "关闭消息" });
    await waitFor(() => expect(document.activeElement).toBe(close));
    expect(tooltip()).toBeNull();

    // The keyboard's own moves inside the dialog still name each control.
    fireEvent.keyDown(close, { key: "Tab" });
    act(() => screen.getByTestId("mark").focus());
    expect(tooltip()?.textContent).toBe("Mark all as read");

    // Opened from the keyboard too: Enter is no move of the focus.
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(tooltip()).toBeNull();
    act(() => bell.focus());
    fireEvent.keyDown(bell, { key: "Enter" });
    fireEvent.click(bell);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "关闭消息" })));
    expect(tooltip()).toBeNull();
  });
});
