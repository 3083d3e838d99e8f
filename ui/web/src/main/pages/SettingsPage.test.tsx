import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { LanguagePage } from "./LanguagePage";
import { MaintenanceActions } from "./MaintenanceActions";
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

// The settings page with its language sub-page, as the root page's stack would show them.
function SettingsPages() {
  const [page, setPage] = useState("设置");
  return (
    <>
      <button type="button" onClick={() => setPage("设置")}>
        back
      </button>
      {page === "应用语言" ? <LanguagePage /> : <SettingsPage onOpen={setPage} />}
    </>
  );
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
});

describe("settings page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    backend = createFakeBackend();
    backend.on("desktop_status", () => ({ version: "3.0.3", platform: "linux", architecture: "x86_64", cores: [] }));
    backend.on("autostart_status", () => false);
    backend.on("notification_permission", () => ({ status: "default", appName: "岚帆加速器" }));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  it("reads the version at start and reports a failed refresh with the backend's text", async () => {
    let fail = false;
    backend.on("desktop_status", () => {
      if (fail) throw "客户端正在退出，已取消启动";
      return { version: "3.0.3", platform: "linux", architecture: "x86_64", cores: [] };
    });
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    await waitFor(() => expect(screen.getByTestId("version").textContent).toBe("3.0.3"));

    fireEvent.click(screen.getByRole("button", { name: "刷新版本" }));
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "已刷新");

    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "刷新版本" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("客户端正在退出，已取消启动");
    expect(alert.getAttribute("data-kind")).toBe("error");
  });

  it("switches English and Russian on the language page and back, leaving no untranslated text", async () => {
    render(<App mode="main" main={<SettingsPages />} />);
    await waitFor(() => expect(screen.getByTestId("version").textContent).toBe("3.0.3"));
    expect(screen.getByRole("button", { name: /应用语言/ }).textContent).toContain("简体中文");

    fireEvent.click(screen.getByRole("button", { name: /应用语言/ }));
    expect(screen.getByRole("radio", { name: "简体中文" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "English" }));
    expect(document.documentElement.lang).toBe("en");
    expect(screen.getByRole("radio", { name: "English" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "back" }));
    expect(screen.getAllByRole("heading", { level: 2 })[1]!.textContent).toBe("Display and appearance");
    expect(screen.getByRole("button", { name: /^Language/ }).textContent).toContain("English");
    expect(visibleTexts().filter((text) => HAN.test(text))).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: /^Language/ }));
    fireEvent.click(screen.getByRole("radio", { name: "Русский" }));
    fireEvent.click(screen.getByRole("button", { name: "back" }));
    expect(screen.getAllByRole("heading", { level: 2 })[1]!.textContent).toBe("Экран и оформление");
    expect(visibleTexts().filter((text) => HAN.test(text))).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: /Язык приложения/ }));
    fireEvent.click(screen.getByRole("radio", { name: "Упрощённый китайский" }));
    expect(JSON.parse(localStorage.getItem("corvane.ui-preferences.v1")!)).toMatchObject({
      language: "zh-CN",
      languageSource: "manual",
    });
  });

  it("sets the theme from its three segments", async () => {
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    fireEvent.click(screen.getByRole("radio", { name: "暗黑" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    fireEvent.click(screen.getByRole("radio", { name: "白天" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(JSON.parse(localStorage.getItem("corvane.ui-preferences.v1")!)).toMatchObject({ theme: "light" });
  });

  it("leads to the tool pages and asks for an update check", async () => {
    const opened: string[] = [];
    const checks = vi.fn();
    window.addEventListener("corvane.check-update", checks);
    render(<App mode="main" main={<SettingsPage onOpen={(page) => opened.push(page)} />} />);
    for (const name of ["实时连接", "设备管理", "内置代理", "高级配置", "核心日志"]) {
      fireEvent.click(screen.getByRole("button", { name }));
    }
    expect(opened).toEqual(["连接", "设备管理", "内置代理", "高级配置", "活动"]);
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(checks).toHaveBeenCalledTimes(1);
    window.removeEventListener("corvane.check-update", checks);
  });

  it("makes no backend call outside the shell", async () => {
    restore();
    restore = installBridge(createBridge(backend.transport, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }));
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    await act(async () => {});
    expect(screen.getByRole("button", { name: "刷新版本" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("switch", { name: "开机自启" })).toHaveProperty("disabled", true);
    expect(backend.calls).toEqual([]);
  });
});

describe("start at login", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    backend = createFakeBackend();
    backend.on("desktop_status", () => ({ version: "3.0.3" }));
    backend.on("notification_permission", () => ({ status: "default" }));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.useRealTimers();
  });

  it("keeps the toggled state when a read that started before the toggle finishes after it", async () => {
    const reads: ReturnType<typeof deferred<boolean>>[] = [];
    backend.on("autostart_status", () => {
      const read = deferred<boolean>();
      reads.push(read);
      return read.promise;
    });
    backend.on("maintenance_set", (args) => ({ autostart: args.enabled, builtinProxy: false }));
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    const toggle = screen.getByRole("switch", { name: "开机自启" });
    expect(toggle).toHaveProperty("disabled", true); // unknown until read
    await act(async () => reads[0]!.resolve(false));
    expect(toggle).toHaveProperty("disabled", false);

    // A second read is under way when the user toggles.
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect(reads).toHaveLength(2);
    await act(async () => fireEvent.click(toggle));
    expect(backend.calls.filter((c) => c.command === "maintenance_set")).toEqual([
      { command: "maintenance_set", args: { key: "autostart", enabled: true } },
    ]);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    await act(async () => reads[1]!.resolve(false));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });

  it("reads the real state again after a failed change and shows the failure", async () => {
    let stored = true;
    backend.on("autostart_status", () => stored);
    backend.on("maintenance_set", () => {
      stored = true;
      throw "无法写入开机启动项";
    });
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    const toggle = screen.getByRole("switch", { name: "开机自启" });
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(toggle);
    expect((await screen.findByRole("alert")).textContent).toBe("无法写入开机启动项");
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(backend.calls.map((c) => c.command).filter((c) => c !== "desktop_status" && c !== "notification_permission")).toEqual([
      "autostart_status",
      "maintenance_set",
      "autostart_status",
    ]);
  });

  it("becomes unknown and shows the text when the state cannot be read", async () => {
    backend.on("autostart_status", () => {
      throw "无法读取开机启动项";
    });
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    expect((await screen.findByRole("alert")).textContent).toBe("无法读取开机启动项");
    expect(screen.getByRole("switch", { name: "开机自启" })).toHaveProperty("disabled", true);
  });
});

describe("desktop notifications", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    backend = createFakeBackend();
    backend.on("desktop_status", () => ({ version: "3.0.3" }));
    backend.on("autostart_status", () => false);
    backend.on("notification_open_settings", () => null);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  it("leaves the preference off and opens the system settings when permission is denied", async () => {
    backend.on("notification_permission", () => ({ status: "denied" }));
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    const toggle = screen.getByRole("switch", { name: "消息通知" });
    await waitFor(() => expect(backend.calls.some((c) => c.command === "notification_permission")).toBe(true));
    fireEvent.click(toggle);
    await waitFor(() => expect(backend.calls.some((c) => c.command === "notification_open_settings")).toBe(true));
    expect(backend.calls.filter((c) => c.command === "notification_permission").map((c) => c.args.request)).toContain(true);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    // Nothing was turned on, so nothing need have been stored.
    expect(JSON.parse(localStorage.getItem("corvane.ui-preferences.v1") ?? "{}").notifications ?? false).toBe(false);
  });

  it("follows the system: a granted permission turns the preference on, switching off opens the settings", async () => {
    backend.on("notification_permission", () => ({ status: "granted" }));
    render(<App mode="main" main={<SettingsPage onOpen={() => {}} />} />);
    const toggle = screen.getByRole("switch", { name: "消息通知" });
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(toggle);
    await waitFor(() => expect(backend.calls.some((c) => c.command === "notification_open_settings")).toBe(true));
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });
});

describe("maintenance actions", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  it("reports the backend's text and the support sentence when no account view was cached", async () => {
    localStorage.setItem("corvane.account-view..v1", "kept: nothing between the stem and .v1");
    sessionStorage.setItem("corvane.support.read-position.v2", "12");
    backend.on("maintenance_run", () => "暂无可清理的网络缓存，登录、个人资料、线路和设置已保留");
    const cleared = vi.fn();
    window.addEventListener("corvane.support-cache-clear", cleared);
    render(<App mode="main" main={<MaintenanceActions />} />);
    fireEvent.click(screen.getByRole("button", { name: "清理" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "暂无可清理的网络缓存，登录、个人资料、线路和设置已保留；客服缓存已清理，聊天记录将重新加载",
    );
    expect(cleared).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem("corvane.support.read-position.v2")).toBeNull();
    expect(localStorage.getItem("corvane.account-view..v1")).not.toBeNull();
    window.removeEventListener("corvane.support-cache-clear", cleared);
  });

  it("counts the cached account views it removed and keeps everything else", async () => {
    localStorage.setItem("corvane.account-view.app-1.v1", "{}");
    localStorage.setItem("corvane.account-view.app-2.v1", "{}");
    localStorage.setItem("corvane.account-view.app-1.v1.profile.me", "{}");
    localStorage.setItem("corvane.ui-preferences.v1", JSON.stringify({ theme: "dark" }));
    backend.on("maintenance_run", () => "网络缓存已清理，登录、个人资料、线路和设置已保留");
    render(<App mode="main" main={<MaintenanceActions />} />);
    fireEvent.click(screen.getByRole("button", { name: "清理" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "已清理 2 项缓存，账号和设置已保留；客服缓存已清理，聊天记录将重新加载",
    );
    expect(localStorage.getItem("corvane.account-view.app-1.v1")).toBeNull();
    expect(localStorage.getItem("corvane.account-view.app-1.v1.profile.me")).toBe("{}");
    expect(localStorage.getItem("corvane.ui-preferences.v1")).not.toBeNull();
  });

  it("runs one action at a time and shows a refusal as an error", async () => {
    const dns = deferred<string>();
    backend.on("maintenance_run", (args) => (args.action === "dns" ? dns.promise : "x"));
    render(<App mode="main" main={<MaintenanceActions />} />);
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    expect(screen.getByRole("button", { name: "刷新中…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "清理" })).toHaveProperty("disabled", true);
    await act(async () => dns.reject("当前平台暂不支持刷新 DNS 缓存"));
    expect((await screen.findByRole("alert")).textContent).toBe("当前平台暂不支持刷新 DNS 缓存");
    expect(screen.getByRole("button", { name: "清理" })).toHaveProperty("disabled", false);
    expect(backend.calls).toEqual([{ command: "maintenance_run", args: { action: "dns" } }]);
  });
});
