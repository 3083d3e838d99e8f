import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { forgetProxyChecks, useBuiltinProxyState } from "../stores/builtinProxy";
import type { ProxyEntryView } from "../stores/proxyEditor";
import { BuiltinProxyPage } from "./BuiltinProxyPage";

const own = (fields: Partial<ProxyEntryView> = {}): ProxyEntryView => ({
  displayAddress: "socks5://127.0.0.1:1080",
  protocol: "SOCKS5",
  id: "local:1",
  name: "office",
  url: "socks5://127.0.0.1:1080",
  username: "me",
  passwordSet: true,
  managed: false,
  selected: false,
  ...fields,
});
const operator: ProxyEntryView = {
  displayAddress: "127.***.***.1",
  protocol: "HTTP",
  id: "provider:1",
  name: "岚帆内置 HTTP",
  url: "",
  username: "",
  passwordSet: false,
  managed: true,
  selected: false,
};

const commands = (backend: FakeBackend, name: string) => backend.calls.filter((call) => call.command === name);

describe("built-in proxy page", () => {
  let backend: FakeBackend;
  let entries: ProxyEntryView[];
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    forgetProxyChecks();
    entries = [own(), operator];
    backend = createFakeBackend();
    backend.on("maintenance_proxy_sync", () => ({ builtinProxy: false }));
    backend.on("maintenance_status", () => ({ builtinProxy: entries.some((e) => e.selected) && false }));
    backend.on("maintenance_proxy_entries", () => entries);
    backend.on("maintenance_proxy_ping", (args) => {
      if (args.id === "provider:1") throw "不可用";
      return 42;
    });
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const statusOf = (name: string) =>
    within(screen.getByRole("button", { name: `选择代理：${name}` }).parentElement!).getByTestId("proxy-status");

  it("synchronises, lists and checks every entry; operator entries cannot be edited or deleted", async () => {
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(statusOf("office").textContent).toBe("SOCKS5 · 可用 · 42 毫秒"));
    await waitFor(() => expect(statusOf("岚帆内置 HTTP").textContent).toBe("HTTP · 不可用"));
    expect(backend.calls[0]).toEqual({ command: "maintenance_proxy_sync", args: {} });
    expect(screen.getByText("127.***.***.1")).toBeTruthy();
    expect(screen.getByText("127.0.0.1:1080")).toBeTruthy();
    expect(screen.getByRole("button", { name: "代理详情：office" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "删除代理：office" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "代理详情：岚帆内置 HTTP" })).toBeNull();
    expect(screen.queryByRole("button", { name: "删除代理：岚帆内置 HTTP" })).toBeNull();
  });

  it("shows a check younger than ten seconds again without a new check", async () => {
    const first = render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(statusOf("office").textContent).toBe("SOCKS5 · 可用 · 42 毫秒"));
    expect(commands(backend, "maintenance_proxy_ping").filter((c) => c.args.id === "local:1")).toHaveLength(1);
    first.unmount();
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(commands(backend, "maintenance_proxy_entries")).toHaveLength(2));
    await waitFor(() => expect(statusOf("office").textContent).toBe("SOCKS5 · 可用 · 42 毫秒"));
    expect(commands(backend, "maintenance_proxy_ping").filter((c) => c.args.id === "local:1")).toHaveLength(1);
    // The failed one is checked again.
    expect(commands(backend, "maintenance_proxy_ping").filter((c) => c.args.id === "provider:1")).toHaveLength(2);
  });

  it("refuses to switch on without a selected entry, and switches on once one is chosen", async () => {
    backend.on("maintenance_proxy_entry_select", (args) => {
      entries = entries.map((e) => ({ ...e, selected: e.id === args.id }));
      return {};
    });
    backend.on("maintenance_proxy_toggle", () => ({}));
    const changed = vi.fn();
    window.addEventListener("corvane.builtin-proxy-changed", changed);
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(screen.getByTestId("builtin-proxy-page").getAttribute("data-busy")).toBe("false"));
    const toggle = screen.getByRole("switch", { name: "启用内置代理" });
    fireEvent.click(toggle);
    expect((await screen.findByRole("alert")).textContent).toBe("请先选择一条代理");
    expect(commands(backend, "maintenance_proxy_toggle")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "选择代理：office" }));
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(1));
    expect(commands(backend, "maintenance_proxy_entry_select")).toEqual([{ command: "maintenance_proxy_entry_select", args: { id: "local:1" } }]);
    expect(screen.getByRole("button", { name: "选择代理：office" }).getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(toggle);
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(2));
    expect(commands(backend, "maintenance_proxy_toggle")).toEqual([{ command: "maintenance_proxy_toggle", args: { enabled: true } }]);
    window.removeEventListener("corvane.builtin-proxy-changed", changed);
  });

  it("checks the editor before saving and sends an IPv6 address in brackets", async () => {
    backend.on("maintenance_proxy_entry_save", (args) => {
      entries = [...entries, own({ id: "local:2", name: String(args.name), url: String(args.url), passwordSet: false })];
      return {};
    });
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(screen.getByTestId("builtin-proxy-page").getAttribute("data-busy")).toBe("false"));
    fireEvent.click(screen.getByRole("button", { name: "添加代理" }));
    const dialog = await screen.findByRole("dialog", { name: "添加代理" });
    fireEvent.change(within(dialog).getByLabelText("名称"), { target: { value: "lab" } });
    fireEvent.change(within(dialog).getByLabelText("服务器地址"), { target: { value: "http://[::1]" } });
    fireEvent.change(within(dialog).getByLabelText("端口"), { target: { value: "8080" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("地址无需协议前缀");
    expect(commands(backend, "maintenance_proxy_entry_save")).toEqual([]);

    fireEvent.change(within(dialog).getByLabelText("服务器地址"), { target: { value: "[::1]" } });
    fireEvent.click(within(dialog).getByRole("radio", { name: "HTTP" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(commands(backend, "maintenance_proxy_entry_save")).toEqual([
      { command: "maintenance_proxy_entry_save", args: { id: null, name: "lab", url: "http://[::1]:8080", username: "", password: "" } },
    ]);
    expect((await screen.findByRole("status")).textContent).toBe("保存成功");
    expect(await screen.findByRole("button", { name: "选择代理：lab" })).toBeTruthy();
  });

  it("checks an entry saved while a check of all entries runs once that run ends", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    backend.on("maintenance_proxy_ping", async (args) => {
      if (args.id === "local:1") await held;
      return 7;
    });
    backend.on("maintenance_proxy_entry_save", () => {
      entries = [...entries, own({ id: "local:2", name: "lab", url: "socks5://127.0.0.2:1080" })];
      return {};
    });
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(screen.getByTestId("builtin-proxy-page").getAttribute("data-busy")).toBe("false"));
    fireEvent.click(screen.getByRole("button", { name: "添加代理" }));
    const dialog = await screen.findByRole("dialog", { name: "添加代理" });
    fireEvent.change(within(dialog).getByLabelText("名称"), { target: { value: "lab" } });
    fireEvent.change(within(dialog).getByLabelText("服务器地址"), { target: { value: "127.0.0.2" } });
    fireEvent.change(within(dialog).getByLabelText("端口"), { target: { value: "1080" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(statusOf("lab").textContent).toBe("SOCKS5 · 等待检测"));
    expect(commands(backend, "maintenance_proxy_ping").filter((c) => c.args.id === "local:2")).toEqual([]);
    await act(async () => release());
    await waitFor(() => expect(statusOf("lab").textContent).toBe("SOCKS5 · 可用 · 7 毫秒"));
    expect(statusOf("office").textContent).toBe("SOCKS5 · 可用 · 7 毫秒");
  });

  it("edits an own proxy without ever holding its password, and deletes after confirming", async () => {
    backend.on("maintenance_proxy_entry_save", () => ({}));
    backend.on("maintenance_proxy_entry_remove", (args) => {
      entries = entries.filter((e) => e.id !== args.id);
      return {};
    });
    render(<App mode="main" main={<BuiltinProxyPage />} />);
    await waitFor(() => expect(screen.getByTestId("builtin-proxy-page").getAttribute("data-busy")).toBe("false"));
    fireEvent.click(screen.getByRole("button", { name: "代理详情：office" }));
    const dialog = await screen.findByRole("dialog", { name: "编辑代理" });
    const password = within(dialog).getByLabelText("密码（可选）") as HTMLInputElement;
    expect(password.value).toBe("");
    expect(password.placeholder).toBe("留空保留原密码");
    fireEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(commands(backend, "maintenance_proxy_entry_save")).toHaveLength(1));
    expect(commands(backend, "maintenance_proxy_entry_save")[0]!.args).toEqual({
      id: "local:1",
      name: "office",
      url: "socks5://127.0.0.1:1080",
      username: "me",
      password: "",
    });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    fireEvent.click(screen.getByRole("button", { name: "删除代理：office" }));
    const confirm = await screen.findByRole("dialog", { name: "删除代理？" });
    expect(confirm.textContent).toContain("将删除“office”。若正在使用此代理，连接代理会同时关闭。");
    fireEvent.click(within(confirm).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "选择代理：office" })).toBeNull());
    expect(commands(backend, "maintenance_proxy_entry_remove")).toEqual([{ command: "maintenance_proxy_entry_remove", args: { id: "local:1" } }]);
  });
});

function Indicator() {
  const state = useBuiltinProxyState();
  return <span data-testid="indicator">{`${state.configured}/${state.enabled}`}</span>;
}

describe("built-in proxy indicator", () => {
  let restore: () => void = () => {};
  afterEach(() => restore());

  it("counts only the answer of the latest trigger", async () => {
    const backend = createFakeBackend();
    const answers: ((value: unknown) => void)[] = [];
    backend.on("maintenance_proxy_state", () => new Promise((resolve) => answers.push(resolve)));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    render(<Indicator />);
    expect(answers).toHaveLength(1);
    // A change while the first read runs: its answer no longer counts, and one more read follows.
    act(() => void window.dispatchEvent(new CustomEvent("corvane.builtin-proxy-changed")));
    await act(async () => answers[0]!({ configured: true, enabled: true }));
    expect(screen.getByTestId("indicator").textContent).toBe("false/false");
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]!({ configured: true, enabled: false }));
    expect(screen.getByTestId("indicator").textContent).toBe("true/false");
  });
});
