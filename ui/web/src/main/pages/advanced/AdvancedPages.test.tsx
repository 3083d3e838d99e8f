import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../../bridge/fakeBackend";
import { App } from "../../../start/App";
import type { AdvancedPolicy, AdvancedSettings } from "../../model/advanced";
import { requestPageRefresh } from "../../stores/pageRefresh";
import type { RuleSourceState } from "../../stores/ruleSource";
import { AdvancedPages } from "./AdvancedPages";

// Answers come through the bridge's promises; a busy machine needs more than the default second.
configure({ asyncUtilTimeout: 5000 });

const DEFAULTS: AdvancedSettings = {
  routeMode: "rule",
  stack: "mixed",
  mtu: 9000,
  ipv6: "auto",
  dnsMode: "auto",
  dnsServers: [],
  rules: [],
  allowLan: false,
  lanUsername: "",
  lanPassword: "",
  tunnels: [],
};
const POLICY: AdvancedPolicy = { doh_url: "", rule_source: "client", allow_rule_source_change: true, default_mode: "rule", allow_mode_change: true };
const CLIENT_RULES: RuleSourceState = {
  source: "client",
  defaultSource: "client",
  allowChange: true,
  airportAvailable: true,
  airportMessage: "机场规则校验通过",
  airportRuleCount: 3,
  clientRuleCount: 40,
};

const saves = (backend: FakeBackend) =>
  backend.calls.filter((call) => call.command === "advanced_save").map((call) => call.args.settings as AdvancedSettings);

describe("advanced pages", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let stored: AdvancedSettings;
  let policy: AdvancedPolicy | null;
  let refuse: string | null;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    stored = { ...DEFAULTS };
    policy = { ...POLICY };
    refuse = null;
    backend.on("advanced_load", () => stored);
    backend.on("advanced_save", (args) => {
      if (refuse) throw refuse;
      stored = { ...(args.settings as AdvancedSettings), lanPassword: "" };
      return stored;
    });
    backend.on("connection_policy_cached", () => policy);
    backend.on("connection_rules_state", () => CLIENT_RULES);
    backend.on("startup_service_status", () => ({ message: "TUN 服务已就绪" }));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const open = (page: string, onApplyDns = async () => false, onOpen = (_: string) => {}) =>
    render(<App mode="main" main={<AdvancedPages key={page} page={page} onOpen={onOpen} nodeId={null} onApplyDns={onApplyDns} />} />);

  it("saves an edited MTU and shows the backend's refusal of an out-of-range one", async () => {
    refuse = null;
    const events: string[] = [];
    const seen = () => events.push("advanced-settings");
    window.addEventListener("corvane.advanced-settings", seen);
    open("MTU");
    const input = await screen.findByTestId("mtu-input");
    fireEvent.change(input, { target: { value: "1500" } });
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "已保存，重连后生效");
    expect(saves(backend).at(-1)?.mtu).toBe(1500);
    expect(events).toEqual(["advanced-settings"]);

    refuse = "MTU 应在 1280–9000 之间";
    fireEvent.change(input, { target: { value: "100" } });
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    expect((await screen.findByRole("alert")).textContent).toBe("MTU 应在 1280–9000 之间");
    expect(stored.mtu).toBe(1500);
    window.removeEventListener("corvane.advanced-settings", seen);
  });

  it("saves only the last of three DNS presets chosen within the pause, then reports it for the next connection", async () => {
    open("DNS");
    const list = await screen.findByRole("radiogroup", { name: "DNS 服务商" });
    for (const name of ["Cloudflare", "阿里 DNS", "Google"]) fireEvent.click(within(list).getByRole("radio", { name: new RegExp(name) }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("DNS 已保存，下次连接生效"));
    expect(saves(backend)).toEqual([{ ...DEFAULTS, dnsMode: "custom", dnsServers: ["https://dns.google/dns-query"] }]);
    expect(within(list).getByRole("radio", { name: /Google/ }).getAttribute("aria-checked")).toBe("true");
  });

  it("puts the previous DNS choice back when the backend refuses the new one, and reports a failed reconnect", async () => {
    const applied = vi.fn(async () => {
      throw "线路未连接";
    });
    open("DNS", applied);
    const list = await screen.findByRole("radiogroup", { name: "DNS 服务商" });
    refuse = "DoH 地址无效";
    fireEvent.click(within(list).getByRole("radio", { name: /Cloudflare/ }));
    expect((await screen.findByRole("alert")).textContent).toBe("DoH 地址无效");
    await waitFor(() => expect(within(list).getByRole("radio", { name: /自动/ }).getAttribute("aria-checked")).toBe("true"));
    expect(applied).not.toHaveBeenCalled();

    refuse = null;
    fireEvent.click(within(list).getByRole("radio", { name: /Google/ }));
    await waitFor(() => expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toContain("DNS 已保存，重连失败：线路未连接"));
    expect(stored.dnsServers).toEqual(["https://dns.google/dns-query"]);
  });

  it("saves a custom DNS given while a DNS apply still reconnects, after it and without a failure", async () => {
    let finish: (reconnected: boolean) => void = () => {};
    const applied = vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve)));
    open("DNS", applied);
    const list = await screen.findByRole("radiogroup", { name: "DNS 服务商" });
    fireEvent.click(within(list).getByRole("radio", { name: /Cloudflare/ }));
    await waitFor(() => expect(applied).toHaveBeenCalledTimes(1));

    fireEvent.click(within(list).getByRole("radio", { name: /自定义 DNS/ }));
    fireEvent.change(await screen.findByTestId("dns-custom-input"), { target: { value: "9.9.9.9" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByTestId("dns-custom-error")).toBeNull();
    expect(saves(backend)).toHaveLength(1);

    finish(true);
    await waitFor(() => expect(applied).toHaveBeenCalledTimes(2));
    finish(true);
    await waitFor(() => expect(screen.queryByTestId("dns-custom-input")).toBeNull());
    expect(saves(backend).map((saved) => saved.dnsServers)).toEqual([["https://cloudflare-dns.com/dns-query"], ["9.9.9.9"]]);
    expect(stored).toMatchObject({ dnsMode: "custom", dnsServers: ["9.9.9.9"] });
    expect(screen.queryByTestId("dns-custom-error")).toBeNull();
  });

  it("refuses two addresses in the custom DNS dialog and saves one, showing the backend's text when it refuses", async () => {
    open("DNS");
    const list = await screen.findByRole("radiogroup", { name: "DNS 服务商" });
    fireEvent.click(within(list).getByRole("radio", { name: /自定义 DNS/ }));
    const input = await screen.findByTestId("dns-custom-input");
    fireEvent.change(input, { target: { value: "1.1.1.1 8.8.8.8" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect((await screen.findByTestId("dns-custom-error")).textContent).toBe("请填写一个 DNS 地址");
    expect(saves(backend)).toEqual([]);

    refuse = "DNS 请填写 IP 地址或 HTTPS DoH 地址";
    fireEvent.change(input, { target: { value: "dns..example" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect((await screen.findByTestId("dns-custom-error")).textContent).toBe("保存失败，请检查 DNS 地址后重试");
    // The page's toast stands above the dialog, which hides the rest of the page from assistive technology.
    expect(screen.getAllByRole("alert", { hidden: true }).map((alert) => alert.textContent)).toContain("DNS 请填写 IP 地址或 HTTPS DoH 地址");

    refuse = null;
    fireEvent.change(input, { target: { value: "9.9.9.9" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByTestId("dns-custom-input")).toBeNull());
    expect(stored).toMatchObject({ dnsMode: "custom", dnsServers: ["9.9.9.9"] });
    expect(within(list).getByRole("radio", { name: /自定义 DNS/ }).textContent).toContain("9.9.9.9");
  });

  it("offers only the managed automatic choice when the operator supplies a DoH address", async () => {
    policy = { ...POLICY, doh_url: "https://doh.lanfan.example/dns-query" };
    open("DNS");
    const list = await screen.findByRole("radiogroup", { name: "DNS 服务商" });
    expect(within(list).getAllByRole("radio").map((radio) => radio.textContent)).toEqual(["自动（推荐）使用服务端下发的 DoH由服务端管理"]);
  });

  it("adopts the backend's settings on a page refresh only while nothing is edited", async () => {
    open("MTU");
    const input = await screen.findByTestId("mtu-input");
    stored = { ...stored, mtu: 1400 };
    await act(() => requestPageRefresh("MTU"));
    expect((input as HTMLInputElement).value).toBe("1400");

    fireEvent.change(input, { target: { value: "1600" } });
    stored = { ...stored, mtu: 1300 };
    await act(() => requestPageRefresh("MTU"));
    expect((input as HTMLInputElement).value).toBe("1600");
  });

  it("keeps an edit made before the operator's policy arrives, which reads the settings again", async () => {
    let answer: (value: AdvancedPolicy) => void = () => {};
    backend.on("connection_policy_cached", () => new Promise<AdvancedPolicy>((resolve) => (answer = resolve)));
    const loads = () => backend.calls.filter((call) => call.command === "advanced_load").length;
    open("MTU");
    const input = await screen.findByTestId("mtu-input");
    fireEvent.change(input, { target: { value: "1500" } });
    const before = loads();
    await act(async () => answer({ ...POLICY, default_mode: "global" }));
    await waitFor(() => expect(loads()).toBeGreaterThan(before));
    await act(async () => {});
    expect((input as HTMLInputElement).value).toBe("1500");
  });

  it("sends an empty LAN password, which keeps the stored one", async () => {
    open("局域网代理");
    backend.on("advanced_lan_info", () => ({ address: "192.0.2.7", port: 18888, running: true, devices: [{ ip: "192.0.2.9", connections: 2 }] }));
    fireEvent.click(await screen.findByRole("switch"));
    fireEvent.change(screen.getByLabelText("用户名"), { target: { value: "home" } });
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await waitFor(() => expect(saves(backend)).toHaveLength(1));
    expect(saves(backend)[0]).toMatchObject({ allowLan: true, lanUsername: "home", lanPassword: "" });
  });
});

describe("routing rules page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let rules: RuleSourceState;
  let policy: AdvancedPolicy;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    rules = { ...CLIENT_RULES };
    policy = { ...POLICY };
    backend.on("advanced_load", () => DEFAULTS);
    backend.on("advanced_save", (args) => args.settings);
    backend.on("connection_policy_cached", () => policy);
    backend.on("connection_rules_state", () => rules);
    backend.on("connection_rules_select", (args) => {
      if (!rules.allowChange) throw "管理员已锁定规则来源";
      rules = { ...rules, source: args.source as "client" | "airport" };
      return rules;
    });
    backend.on("connection_rules_validate", () => "客户端规则校验通过（40 条）");
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const open = () => render(<App mode="main" main={<AdvancedPages page="规则" onOpen={() => {}} nodeId={null} onApplyDns={async () => false} />} />);

  it("imports rules, rejecting a text with one bad line whole, and saves them with the page", async () => {
    open();
    const text = await screen.findByTestId("rule-import");
    fireEvent.change(text, { target: { value: "DOMAIN-SUFFIX,example.com,DIRECT\nDOMAIN,a.example,DIRECT,extra" } });
    fireEvent.click(screen.getByRole("button", { name: "加入规则列表" }));
    expect(screen.getByTestId("rule-import-error").textContent).toContain("策略使用 DIRECT / REJECT / PROXY");
    expect(screen.queryAllByTestId("rule-row")).toHaveLength(0);

    fireEvent.change(text, { target: { value: "DOMAIN-SUFFIX,example.com,DIRECT\nIP-CIDR6,2001:db8::/32,Nolvi" } });
    fireEvent.click(screen.getByRole("button", { name: "加入规则列表" }));
    expect(screen.getAllByTestId("rule-row-value").map((row) => row.textContent)).toEqual(["example.com", "2001:db8::/32"]);
    expect((text as HTMLTextAreaElement).value).toBe("");
    expect(screen.queryByTestId("rule-import-error")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "下移规则 1" }));
    fireEvent.click(screen.getByRole("button", { name: "保存配置" }));
    await waitFor(() =>
      expect(saves(backend).at(-1)?.rules).toEqual([
        { kind: "cidr", value: "2001:db8::/32", action: "proxy" },
        { kind: "suffix", value: "example.com", action: "direct" },
      ]),
    );
  });

  it("stops the add button at 100 rules while an import goes past it", async () => {
    open();
    const text = await screen.findByTestId("rule-import");
    const lines = Array.from({ length: 101 }, (_, index) => `DOMAIN,host${index}.example,PROXY`).join("\n");
    fireEvent.change(text, { target: { value: lines } });
    fireEvent.click(screen.getByTestId("rule-import-add"));
    expect(screen.getAllByTestId("rule-row")).toHaveLength(101);
    fireEvent.change(screen.getByTestId("rule-value"), { target: { value: "one-more.example" } });
    // Role queries name every button of the long list; the test id keeps this quick.
    expect(screen.getByTestId("rule-add")).toHaveProperty("disabled", true);
  });

  it("switches to the operator's rules, hiding the editor while the mode stays changeable", async () => {
    const announced = vi.fn();
    window.addEventListener("corvane.rule-source", announced);
    open();
    await screen.findByTestId("rule-import");
    // The switch stays off until the backend's rule source state is in.
    await waitFor(() => expect(screen.getByRole("radio", { name: "机场分流规则" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("radio", { name: "机场分流规则" }));
    expect((await screen.findByRole("status")).textContent).toBe("已切换，下次连接生效");
    expect(backend.calls.find((call) => call.command === "connection_rules_select")?.args).toEqual({ source: "airport", nodeId: null });
    expect(screen.queryByTestId("rule-import")).toBeNull();
    expect(screen.getByTestId("route-mode-select")).toHaveProperty("disabled", false);
    expect(announced).toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "校验规则" }));
    await waitFor(() => expect(backend.calls.some((call) => call.command === "connection_rules_validate")).toBe(true));
    expect(backend.calls.find((call) => call.command === "connection_rules_validate")?.args).toMatchObject({ source: "airport", nodeId: null });
    window.removeEventListener("corvane.rule-source", announced);
  });

  it("locks the source switch and the mode under the operator's lock", async () => {
    rules = { ...rules, allowChange: false, airportAvailable: false, airportMessage: "订阅未提供分流规则" };
    policy = { ...POLICY, allow_mode_change: false };
    open();
    expect(await screen.findByText("规则来源由管理员设置")).toBeTruthy();
    expect(screen.getByText("订阅未提供分流规则")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "客户端规则" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("radio", { name: "机场分流规则" })).toHaveProperty("disabled", true);
    await waitFor(() => expect(screen.getByTestId("route-mode-select")).toHaveProperty("disabled", true));
    expect(backend.calls.some((call) => call.command === "connection_rules_select")).toBe(false);
  });
});
