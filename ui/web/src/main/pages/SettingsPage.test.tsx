import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { SettingsPage } from "./SettingsPage";

const HAN = /\p{Script=Han}/u;

// Every text a person can see or hear: text nodes and accessible names.
function visibleTexts(): string[] {
  const texts: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent?.trim();
    if (text) texts.push(text);
  }
  for (const element of document.body.querySelectorAll("[aria-label], [title], [data-tooltip]")) {
    for (const name of ["aria-label", "title", "data-tooltip"]) {
      const value = element.getAttribute(name);
      if (value) texts.push(value);
    }
  }
  return texts;
}

describe("settings page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  it("reads the version at start and reports a failed refresh with the backend's text", async () => {
    let fail = false;
    backend.on("desktop_status", () => {
      if (fail) throw "客户端正在退出，已取消启动";
      return { version: "3.0.3", platform: "linux", architecture: "x86_64", cores: [] };
    });
    render(<App mode="main" main={<SettingsPage onNavigate={() => {}} />} />);
    await waitFor(() => expect(screen.getByTestId("version").textContent).toBe("3.0.3"));
    expect(backend.calls).toEqual([{ command: "desktop_status", args: {} }]);

    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "已刷新");

    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("客户端正在退出，已取消启动");
    expect(alert.getAttribute("data-kind")).toBe("error");
  });

  it("switches English and Russian and back, leaving no untranslated text", async () => {
    backend.on("desktop_status", () => {
      throw "更新任务正在进行";
    });
    render(<App mode="main" main={<SettingsPage onNavigate={() => {}} />} />);
    await screen.findByRole("alert");

    fireEvent.click(screen.getByRole("radio", { name: "English" }));
    expect(screen.getAllByRole("heading", { level: 2 })[0]!.textContent).toBe("Display and appearance");
    expect(document.documentElement.lang).toBe("en");
    expect(visibleTexts().filter((text) => HAN.test(text))).toEqual([]);

    fireEvent.click(screen.getByRole("radio", { name: "Русский" }));
    expect(screen.getAllByRole("heading", { level: 2 })[0]!.textContent).toBe("Экран и оформление");
    expect(visibleTexts().filter((text) => HAN.test(text))).toEqual([]);

    fireEvent.click(screen.getByRole("radio", { name: "Упрощённый китайский" }));
    expect(screen.getAllByRole("heading", { level: 2 })[0]!.textContent).toBe("显示与外观");
    expect(JSON.parse(localStorage.getItem("corvane.ui-preferences.v1")!)).toMatchObject({
      language: "zh-CN",
      languageSource: "manual",
    });
  });

  it("makes no backend call outside the shell", async () => {
    restore();
    restore = installBridge(createBridge(backend.transport, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }));
    render(<App mode="main" main={<SettingsPage onNavigate={() => {}} />} />);
    await act(async () => {});
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", true);
    expect(backend.calls).toEqual([]);
  });
});
