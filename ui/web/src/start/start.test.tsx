import { act, fireEvent, render, screen } from "@testing-library/react";
import { lazy } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { createFakeBackend } from "../bridge/fakeBackend";
import { PreferencesProvider } from "../preferences/PreferencesProvider";
import { App } from "./App";
import { installDocumentGuards } from "./documentGuards";
import { RenderGuard } from "./RenderGuard";
import { windowModeFrom } from "./windowMode";

const mainModuleLoaded = vi.fn();
vi.mock("../main/MainApp", () => {
  mainModuleLoaded();
  return { default: () => <p>main module</p> };
});

describe("window mode", () => {
  it.each([
    ["?supportMenu=warm", "support-menu"],
    ["?supportMenu", "support-menu"],
    ["?player=image", "media-viewer"],
    ["?player=video&warm=1", "media-viewer"],
    ["?supportMenu=1&player=video", "support-menu"],
    ["?player=audio", "main"],
    ["?player=", "main"],
    ["", "main"],
    ["?label=main", "main"],
  ])("%s opens %s", (search, mode) => {
    expect(windowModeFrom(search)).toBe(mode);
  });
});

describe("document guards", () => {
  let remove: () => void = () => {};
  beforeEach(() => {
    document.body.innerHTML = `
      <button id="b">b</button><input id="i"><textarea id="t"></textarea>
      <div id="ce" contenteditable="true"><span id="inner">x</span></div>
      <div id="ce-empty" contenteditable=""></div><div id="off" contenteditable="false"></div>
      <div id="tb" role="textbox"></div>`;
    remove = installDocumentGuards(document);
  });
  afterEach(() => {
    remove();
    document.body.innerHTML = "";
  });

  const contextMenuAllowed = (id: string) => fireEvent.contextMenu(document.getElementById(id)!);
  const selectAllAllowed = (id: string, init: KeyboardEventInit) =>
    fireEvent.keyDown(document.getElementById(id)!, { key: "a", ...init });

  it.each([
    ["b", false],
    ["off", false],
    ["i", true],
    ["t", true],
    ["inner", true],
    ["ce-empty", true],
    ["tb", true],
  ])("context menu on #%s allowed: %s", (id, allowed) => {
    expect(contextMenuAllowed(id)).toBe(allowed);
  });

  it("stops select-all outside text fields only, with either modifier and any case, not with Alt", () => {
    expect(selectAllAllowed("b", { ctrlKey: true })).toBe(false);
    expect(selectAllAllowed("b", { metaKey: true, key: "A" })).toBe(false);
    expect(selectAllAllowed("b", { ctrlKey: true, altKey: true })).toBe(true);
    expect(selectAllAllowed("b", {})).toBe(true);
    expect(selectAllAllowed("i", { ctrlKey: true })).toBe(true);
  });
});

describe("rendering guard and window content", () => {
  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["en-US"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    mainModuleLoaded.mockClear();
  });
  let restoreBridge: () => void = () => {};
  const useShell = (insideShell: boolean) => {
    restoreBridge = installBridge(
      createBridge(createFakeBackend().transport, { insideShell, label: "support-player-menu", endpoint: SHELL_ENDPOINT }),
    );
  };
  afterEach(() => restoreBridge());

  function Broken(): never {
    throw new Error("screen fault");
  }

  it("replaces a failing screen by the translated failure view and logs the error", () => {
    render(
      <PreferencesProvider>
        <RenderGuard>
          <Broken />
        </RenderGuard>
      </PreferencesProvider>,
    );
    const failure = screen.getByRole("alert");
    expect(failure.tagName).toBe("MAIN");
    expect(failure.className).toContain("render-failure");
    expect(failure.textContent).toContain("The interface failed to load");
    expect(screen.getByRole("button", { name: "Reload" })).toBeDefined();
    expect(console.error).toHaveBeenCalledWith("界面渲染失败", expect.any(Error));
  });

  it("loads the main module in the main window, with the toast layer beside it", async () => {
    render(<App mode="main" />);
    expect(await screen.findByText("main module")).toBeDefined();
    expect(mainModuleLoaded).toHaveBeenCalledOnce();
    expect(document.querySelector(".notice-toaster")).not.toBeNull();
  });

  it("replaces the whole window, toasts included, when the main module fails to load", async () => {
    const Failing = lazy(() => Promise.reject(new Error("chunk failed")));
    render(<App mode="main" main={<Failing />} />);
    expect(await screen.findByRole("alert")).toBeDefined();
    expect(document.querySelector(".notice-toaster")).toBeNull();
  });

  it("starts the support windows without the main module, and only inside the shell", async () => {
    useShell(false);
    const outside = render(<App mode="support-menu" />);
    await act(async () => {});
    expect(document.querySelector('[data-window="support-menu"]')).toBeNull();
    outside.unmount();
    restoreBridge();

    useShell(true);
    const { unmount } = render(<App mode="support-menu" />);
    await act(async () => {});
    expect(document.querySelector('[data-window="support-menu"]')).not.toBeNull();
    unmount();
    render(<App mode="media-viewer" />);
    await act(async () => {});
    expect(document.querySelector('[data-window="media-viewer"]')).not.toBeNull();
    expect(mainModuleLoaded).not.toHaveBeenCalled();
    expect(document.querySelector(".notice-toaster")).toBeNull();
  });
});
