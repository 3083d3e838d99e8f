import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../bridge/fakeBackend";
import { App } from "../start/App";
import { windowToasts } from "../toast/toastStore";
import { answerAsSignedIn } from "./testing/signedIn";
import MainApp from "./MainApp";
import { resetPolicyStore } from "./stores/policy";
import { resetServiceStatusStore } from "./stores/serviceStatus";

interface Setup {
  policy?: Record<string, unknown> | null;
  running?: boolean;
  // The account's subscription carries a plan.
  plan?: boolean;
}

function backendWith(backend: FakeBackend, { policy = null, running = false, plan = true }: Setup = {}) {
  let maximized = false;
  let mode = "rule";
  backend.on("desktop_status", () => ({ version: "3.0.3", platform: "windows" }));
  backend.on("connection_state", () => ({
    runtime: { running, engine: running ? "pelk" : null, exitCode: null },
    proxy: { active: false, recovery: false, conflict: false, service: null },
    health: running ? "running" : "stopped",
  }));
  backend.on("core_config_load", () => "");
  backend.on("nodes_list", () => []);
  backend.on("subscriptions_list", () => []);
  backend.on("startup_service_status", () => ({ state: "ready" }));
  backend.on("connection_policy_cached", () => policy);
  backend.on("advanced_load", () => ({ routeMode: mode }));
  backend.on("advanced_select_route_mode", (args) => {
    mode = String(args.mode);
    return { routeMode: mode };
  });
  backend.on("shell.window.start_dragging", () => null);
  backend.on("shell_sync", () => null);
  backend.on("update_check", () => null);
  answerAsSignedIn(backend, policy, plan ? undefined : { plan: null });
  backend.on("notification_permission", () => ({ status: "default" }));
  backend.on("shell_window_action", (args) => {
    if (args.action === "maximize") maximized = !maximized;
    if (args.action === "close" && args.fail) throw "x";
    return maximized;
  });
}

const commands = (backend: FakeBackend, name: string) => backend.calls.filter((call) => call.command === name);
const openMenu = (trigger: HTMLElement) => {
  fireEvent.keyDown(trigger, { key: "Enter" });
};

describe("root page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    resetPolicyStore();
    resetServiceStatusStore();
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.unstubAllGlobals();
  });

  const page = () => document.querySelector(".app")?.getAttribute("data-page");

  it("moves through the page stack and restores pages backward and forward", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    expect(page()).toBe("加速");

    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    expect(page()).toBe("设置");
    expect(await screen.findByTestId("version")).toBeTruthy();
    expect(screen.getByTestId("page-title").textContent).toBe("设置");

    // The settings page has no sidebar entry of its own; the account entry opens "我的".
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "帮助中心" }));
    expect(page()).toBe("帮助中心");
    // Pages other than the first screen are fetched when first shown.
    expect(await screen.findByTestId("help-centre")).toBeTruthy();
    expect(within(screen.getByTestId("sidebar")).getByRole("button", { name: "帮助中心" }).getAttribute("aria-current")).toBe("page");

    // Back twice to home is impossible from a toolbar page; use a settings-like page's header.
    fireEvent.click(screen.getByRole("button", { name: "内置代理" }));
    expect(screen.getByTestId("page-title").textContent).toBe("内置代理");
    fireEvent.click(screen.getByRole("button", { name: "后退" }));
    expect(page()).toBe("帮助中心");
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "加速" }));
    expect(page()).toBe("加速");
    // Navigating after going back dropped "内置代理" from the history.
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    fireEvent.click(screen.getByRole("button", { name: "后退" }));
    expect(page()).toBe("加速");
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    expect(screen.getByRole("button", { name: "前进" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "后退" }));
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    expect(screen.getByRole("button", { name: "后退" })).toHaveProperty("disabled", false);
    // Role queries over the full settings page cost jsdom a few hundred milliseconds each.
  }, 60_000);

  it("carries out the tray's items and the settings page's update check", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    act(() => backend.push("corvane-tray-action", "logs"));
    await waitFor(() => expect(page()).toBe("活动"));
    act(() => backend.push("corvane-tray-action", "nodes"));
    await waitFor(() => expect(page()).toBe("加速"));
    expect(document.querySelector(".app")?.getAttribute("data-line-picker")).toBe("open");
    act(() => backend.push("corvane-tray-action", "settings"));
    await waitFor(() => expect(page()).toBe("设置"));
    await waitFor(() => expect(document.querySelector("[data-action=check-update]")).not.toBeNull());
    fireEvent.click(document.querySelector("[data-action=check-update]")!);
    await waitFor(() => expect(screen.getByTestId("update-status").textContent).toBe("当前已是最新版本"));
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    // The sidebar's version asks the same.
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "检查更新" }));
    await waitFor(() => expect(screen.getByTestId("update-status").textContent).toBe("当前已是最新版本"));
  });

  it("keeps reminding of a found version in the sidebar once its offer was put off", async () => {
    backendWith(backend);
    backend.on("update_check", () => ({ version: "3.0.4", notes: "", currentVersion: "3.0.3", cached: false, automatic: true, forceUpdate: false }));
    render(<App mode="main" main={<MainApp />} />);
    const sidebar = () => within(screen.getByTestId("sidebar"));
    fireEvent.click(await screen.findByRole("button", { name: "稍后再说" }));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "发现新版本 v3.0.4" })).toBeNull());
    expect(sidebar().getByTestId("update-new").textContent).toBe("NEW");
    expect(sidebar().getAllByRole("button", { name: "发现新版本 3.0.4，点击更新" })).toHaveLength(2);
    fireEvent.click(sidebar().getByTestId("update-new"));
    expect(await screen.findByRole("heading", { name: "发现新版本 v3.0.4" })).toBeTruthy();
    expect(commands(backend, "update_check")).toHaveLength(2);
  });

  it("opens the account page on revocation and the support chat from a support push", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    await act(async () => window.dispatchEvent(new CustomEvent("corvane.account-revoked")));
    expect(page()).toBe("我的");
    await act(async () => window.dispatchEvent(new CustomEvent("corvane.open-push", { detail: { target: { screen: "support" } } })));
    expect(page()).toBe("联系客服");
  });

  it("offers the plans in the line picker while the account has no plan", async () => {
    backendWith(backend, { plan: false });
    render(<App mode="main" main={<MainApp />} />);
    fireEvent.click(await screen.findByTestId("route-capsule"));
    const offer = await screen.findByTestId("no-plan");
    fireEvent.click(within(offer).getByRole("button", { name: "查看套餐" }));
    await waitFor(() => expect(page()).toBe("套餐"));
  });

  it("locks the route mode menu when the operator forbids changes", async () => {
    backendWith(backend, { policy: { default_mode: "global", allow_mode_change: false } });
    render(<App mode="main" main={<MainApp />} />);
    const trigger = await screen.findByRole("button", { name: "切换分流模式：规则模式" });
    await waitFor(() => expect(trigger.getAttribute("data-locked")).toBe("true"));
    expect(trigger.getAttribute("data-tooltip")).toBe("连接模式由管理员设置");
    openMenu(trigger);
    const items = await screen.findAllByRole("menuitemcheckbox");
    expect(items.map((item) => [item.textContent, item.getAttribute("aria-disabled")])).toEqual([
      ["规则模式", "true"],
      ["全局代理", "true"],
      ["全局直连", "true"],
    ]);
    fireEvent.click(items[1]!);
    expect(commands(backend, "advanced_select_route_mode")).toEqual([]);
  });

  it("changes the route mode where the policy allows it", async () => {
    backendWith(backend, { policy: { default_mode: "rule", allow_mode_change: true } });
    render(<App mode="main" main={<MainApp />} />);
    const trigger = await screen.findByRole("button", { name: "切换分流模式：规则模式" });
    await waitFor(() => expect(trigger.getAttribute("data-tooltip")).toBe("分流模式：规则模式"));
    openMenu(trigger);
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "全局代理" }));
    expect(await screen.findByRole("button", { name: "切换分流模式：全局代理" })).toBeTruthy();
    expect(commands(backend, "advanced_select_route_mode").map((call) => call.args)).toEqual([{ mode: "global" }]);
    expect((await screen.findByRole("status")).textContent).toBe("模式已保存，下次连接生效");
  });

  it("says the saved route mode once, not again each time the toolbar comes back", async () => {
    backendWith(backend, { policy: { default_mode: "rule", allow_mode_change: true } });
    const shown = new Set<number>();
    const stopWatching = windowToasts.subscribe(() => {
      for (const toast of windowToasts.snapshot()) if (toast.content === "模式已保存，下次连接生效") shown.add(toast.id);
    });
    render(<App mode="main" main={<MainApp />} />);
    const trigger = await screen.findByRole("button", { name: "切换分流模式：规则模式" });
    await waitFor(() => expect(trigger.getAttribute("data-tooltip")).toBe("分流模式：规则模式"));
    openMenu(trigger);
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "全局代理" }));
    await screen.findByRole("button", { name: "切换分流模式：全局代理" });
    for (let round = 0; round < 2; round += 1) {
      fireEvent.click(screen.getByRole("button", { name: "设置" }));
      await waitFor(() => expect(page()).toBe("设置"));
      fireEvent.click(screen.getByRole("button", { name: "后退" }));
      await screen.findByRole("button", { name: "切换分流模式：全局代理" });
    }
    stopWatching();
    expect(shown.size).toBe(1);
  });

  it("offers the languages in the toolbar with their flags", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    fireEvent.click(within(await screen.findByTestId("sidebar")).getByRole("button", { name: "帮助中心" }));
    openMenu(await screen.findByTestId("language-menu"));
    const items = await screen.findAllByRole("menuitemcheckbox");
    expect(items.map((item) => [item.textContent, item.querySelector("svg[data-flag]")?.getAttribute("data-flag")])).toEqual([
      ["简体中文", "CN"],
      ["English", "US"],
      ["Русский", "RU"],
    ]);
  });

  it("shows the operator's brand in the sidebar and the help centre, and drops a logo that fails", async () => {
    backendWith(backend, { policy: { name: "星河", logo: "https://cdn.operator.example/logo.png" } });
    render(<App mode="main" main={<MainApp />} />);
    const sidebar = await screen.findByTestId("sidebar");
    await waitFor(() => expect(within(sidebar).getByTestId("brand-name").textContent).toBe("星河"));
    const logo = within(sidebar).getByTestId("brand-logo");
    expect(logo.getAttribute("src")).toBe("https://cdn.operator.example/logo.png");
    // A logo the page cannot load gives way to the built-in mark.
    fireEvent.error(logo);
    expect(within(sidebar).queryByTestId("brand-logo")).toBeNull();

    fireEvent.click(within(sidebar).getByRole("button", { name: "帮助中心" }));
    expect((await screen.findByTestId("help-centre")).querySelector("[data-testid=brand-logo]")?.getAttribute("src")).toBe(
      "https://cdn.operator.example/logo.png",
    );
  });

  const PICTURE = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  it.each([
    ["the initials on the e-mail's colour without a picture", {}, (image: HTMLElement) => expect(image.textContent).toBe("DE")],
    ["the account's picture", { nickname: "小岚", avatar: PICTURE }, (image: HTMLElement) => expect(image.getAttribute("src")).toBe(PICTURE)],
  ])("shows %s on the toolbar's user button", async (_, profile, check) => {
    backendWith(backend);
    answerAsSignedIn(backend, null, undefined, profile);
    render(<App mode="main" main={<MainApp />} />);
    const user = await screen.findByTestId("profile-button");
    await waitFor(() => check(within(user).getByRole("img", { name: "用户头像" })));
    expect(user.querySelector("svg")).toBeNull();
    // Hovering the button still names the account.
    fireEvent.pointerOver(user, { pointerType: "mouse" });
    expect(document.querySelector("[role=tooltip]")?.textContent).toBe("demo@lanfan.example");
  });

  it("translates the built-in brand in the sidebar", async () => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["en"]);
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(within(screen.getByTestId("sidebar")).getByTestId("brand-name").textContent).toBe("Lanfan Accelerator"));
  });

  it("shows the TUN protection only while no kernel runs, and its button stops the protection", async () => {
    backendWith(backend, { running: true });
    backend.on("startup_service_status", () => ({ state: "ready", switchProtection: true }));
    const { unmount } = render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(commands(backend, "connection_state").length).toBeGreaterThan(0));
    await waitFor(() => expect(commands(backend, "startup_service_status").length).toBeGreaterThan(0));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByTestId("tun-protection")).toBeNull();
    unmount();
    resetServiceStatusStore();

    let protecting = true;
    backendWith(backend, { running: false });
    backend.on("startup_service_status", () => ({ state: "ready", switchProtection: protecting }));
    backend.on("core_stop", () => {
      protecting = false;
      return null;
    });
    backend.on("core_runtime", () => ({ running: false, engine: null, exitCode: null }));
    render(<App mode="main" main={<MainApp />} />);
    const toast = await screen.findByTestId("tun-protection");
    expect(toast.textContent).toBe("TUN 切换未完成，网络保护中停止保护并恢复网络");
    fireEvent.click(within(toast).getByRole("button", { name: "停止保护并恢复网络" }));
    await waitFor(() => expect(screen.queryByTestId("tun-protection")).toBeNull());
    expect(commands(backend, "core_stop")).toHaveLength(1);
  });

  it.each([
    ["a pending recovery offers to restore the network", false, "proxy-recovery", "网络设置待恢复恢复网络设置"],
    ["a foreign proxy change says the connection was closed", true, "proxy-conflict", "代理配置已变化，已自动断开。"],
  ])("%s", async (_, conflict, testId, text) => {
    backendWith(backend);
    let proxy = { active: false, recovery: true, conflict, service: null };
    backend.on("connection_state", () => ({ runtime: { running: false, engine: null, exitCode: null }, proxy, health: "stopped" }));
    backend.on("system_proxy_status", () => proxy);
    backend.on("system_proxy_set", () => {
      proxy = { ...proxy, recovery: false };
      return null;
    });
    render(<App mode="main" main={<MainApp />} />);
    const toast = await screen.findByTestId(testId);
    expect(toast.textContent).toBe(text);
    if (conflict) {
      expect(within(toast).queryByRole("button")).toBeNull();
      return;
    }
    fireEvent.click(within(toast).getByRole("button", { name: "恢复网络设置" }));
    await waitFor(() => expect(screen.queryByTestId("proxy-recovery")).toBeNull());
    expect(commands(backend, "system_proxy_set").map((call) => call.args)).toEqual([{ service: "current-user", enabled: false }]);
    expect(await screen.findByText("原网络设置已恢复")).toBeTruthy();
  });

  it("leaves the connection's error behind when the page changes", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    await screen.findByTestId("sidebar");
    await waitFor(() => expect(commands(backend, "connection_state").length).toBeGreaterThan(0));
    act(() => backend.push("network-recovery-error", "恢复系统代理失败"));
    expect((await screen.findByRole("alert")).textContent).toBe("恢复系统代理失败");
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "帮助中心" }));
    await waitFor(() => expect(page()).toBe("帮助中心"));
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "加速" }));
    await waitFor(() => expect(page()).toBe("加速"));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("works the window through its own buttons and drag regions", async () => {
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    const group = await screen.findByRole("group", { name: "窗口控制" });
    await waitFor(() => expect(commands(backend, "shell_window_action").map((c) => c.args)).toEqual([{ action: "state" }]));

    fireEvent.click(within(group).getByRole("button", { name: "最大化" }));
    expect(await within(group).findByRole("button", { name: "还原窗口" })).toBeTruthy();
    fireEvent.click(within(group).getByRole("button", { name: "最小化" }));
    fireEvent.click(within(group).getByRole("button", { name: "关闭窗口" }));
    await waitFor(() =>
      expect(commands(backend, "shell_window_action").map((c) => c.args.action)).toEqual(["state", "maximize", "minimize", "close"]),
    );

    // A press on the toolbar drags the window; a press on one of its buttons does not.
    fireEvent.mouseDown(screen.getByRole("button", { name: "设置" }), { button: 0 });
    expect(commands(backend, "shell.window.start_dragging")).toEqual([]);
    fireEvent.mouseDown(screen.getByTestId("toolbar"), { button: 0 });
    fireEvent.mouseDown(screen.getByTestId("toolbar"), { button: 2 });
    expect(commands(backend, "shell.window.start_dragging")).toHaveLength(1);
  });

  it("shows a failed window action in a toast, each press again, a failing state read once", async () => {
    backendWith(backend);
    backend.on("shell_window_action", () => {
      throw "只有主窗口可以执行此操作";
    });
    render(<App mode="main" main={<MainApp />} />);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("只有主窗口可以执行此操作");
    const close = () => fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    close();
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(commands(backend, "shell_window_action")).toHaveLength(2));
    await act(async () => undefined);
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "最小化" })[0]!);
    expect((await screen.findByRole("alert")).textContent).toBe("只有主窗口可以执行此操作");
    close();
    fireEvent.click(screen.getAllByRole("button", { name: "最小化" })[0]!);
    expect((await screen.findByRole("alert")).textContent).toBe("只有主窗口可以执行此操作");
  });

  it("draws no window buttons where the window has its own frame", async () => {
    backendWith(backend);
    backend.on("desktop_status", () => ({ version: "v3.1.0", platform: "linux" }));
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(screen.getByRole("button", { name: "检查更新" }).textContent).toBe("v3.1.0"));
    expect(screen.queryByRole("group", { name: "窗口控制" })).toBeNull();
    expect(commands(backend, "shell_window_action")).toEqual([]);
  });

  it("refreshes a page through its registered handler, else with one client poll, and shows a failure", async () => {
    // The client's own 1.5 s poll stays out of the count.
    const realInterval = globalThis.setInterval;
    vi.spyOn(globalThis, "setInterval").mockImplementation(((run: () => void, ms?: number) =>
      ms === 1500 ? (0 as unknown as ReturnType<typeof setInterval>) : realInterval(run, ms)) as typeof setInterval);
    backendWith(backend);
    render(<App mode="main" main={<MainApp />} />);
    // The support chat takes the refresh of its page: it reloads its messages, no client poll.
    const supportLoads = () => commands(backend, "account_request").filter((c) => c.args.action === "support-messages").length;
    fireEvent.click(within(screen.getByTestId("sidebar")).getByRole("button", { name: "联系客服" }));
    await waitFor(() => expect(commands(backend, "connection_state").length).toBeGreaterThan(0));
    const before = commands(backend, "connection_state").length;
    fireEvent.click(screen.getByRole("button", { name: "刷新当前页面" }));
    await waitFor(() => expect(supportLoads()).toBe(1));
    expect(commands(backend, "connection_state").length).toBe(before);

    // Once the support cache is cleared the chat is gone, and a page nobody refreshes gets one poll.
    act(() => void window.dispatchEvent(new CustomEvent("corvane.support-cache-clear")));
    await waitFor(() => expect(screen.queryByTestId("support-page")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "刷新当前页面" }));
    await waitFor(() => expect(commands(backend, "connection_state").length).toBe(before + 1));
    expect(supportLoads()).toBe(1);

    const handler = (event: Event) => {
      (event as CustomEvent<{ page: string; tasks: Promise<unknown>[] }>).detail.tasks.push(Promise.reject("刷新失败"));
    };
    window.addEventListener("corvane.page-refresh", handler);
    fireEvent.click(screen.getByRole("button", { name: "刷新当前页面" }));
    expect((await screen.findByRole("alert")).textContent).toBe("刷新失败");
    window.removeEventListener("corvane.page-refresh", handler);
    expect(commands(backend, "connection_state").length).toBe(before + 1);
  });

  it("shows the live connections while the kernel runs, filters them and closes one", async () => {
    // The traffic chart, once its module has loaded, measures itself.
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observe() {}
        disconnect() {}
      },
    );
    backendWith(backend, { running: true });
    let connections = [
      { id: "c1", host: "example.com", destination: "93.184.216.34:443", network: "tcp", upload: 2048, download: 4096, chains: ["HK-relay", "CORVANE"], start: "" },
      { id: "c2", host: "", destination: "10.0.0.1:53", network: "udp", upload: 10, download: 20, chains: ["DIRECT"], start: "" },
    ];
    backend.on("connection_stats", () => ({
      session: "s1",
      uploadTotal: 1024,
      downloadTotal: 2048,
      uploadRate: 512,
      downloadRate: 3 * 1024,
      connections,
      connectionCount: connections.length,
    }));
    backend.on("connection_close", (args) => {
      connections = connections.filter((c) => c.id !== args.id);
      return null;
    });
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(screen.getByTestId("download-rate").textContent).toBe("3.0KB/s"));
    expect(screen.getByTestId("upload-rate").textContent).toBe("512B/s");

    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    // The settings page loads with its module; a run that has not loaded it yet waits for it.
    fireEvent.click(await screen.findByRole("button", { name: "实时连接" }));
    expect(screen.getByTestId("page-title").textContent).toBe("实时连接");
    await waitFor(() => expect(screen.getAllByTestId("connection-row")).toHaveLength(2));
    expect(screen.getAllByTestId("connection-row").map((row) => row.children[1]!.textContent)).toEqual(["HK-relay", "直连"]);

    fireEvent.change(screen.getByRole("textbox", { name: "搜索连接" }), { target: { value: " UDP " } });
    expect(screen.getAllByTestId("connection-row")).toHaveLength(1);
    fireEvent.change(screen.getByRole("textbox", { name: "搜索连接" }), { target: { value: "nothing-like-it" } });
    expect(screen.getByTestId("connections-empty").textContent).toBe("没有找到匹配的连接");
    fireEvent.change(screen.getByRole("textbox", { name: "搜索连接" }), { target: { value: "" } });

    fireEvent.click(screen.getByRole("button", { name: "断开 example.com" }));
    await waitFor(() => expect(screen.getAllByTestId("connection-row")).toHaveLength(1));
    expect(commands(backend, "connection_close").map((call) => call.args)).toEqual([{ id: "c1", session: "s1" }]);

    // A refused close is told each time, the same refusal again too.
    backend.on("connection_close", () => {
      throw "连接已结束";
    });
    const toasts = () => [...document.querySelectorAll(".notice-toast-text")].map((node) => node.textContent);
    for (let time = 0; time < 2; time += 1) {
      fireEvent.click(await screen.findByRole("button", { name: "断开 10.0.0.1:53" }));
      await waitFor(() => expect(toasts()).toEqual(["连接已结束"]));
      fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    }
    expect(commands(backend, "connection_close")).toHaveLength(3);
  });
});
