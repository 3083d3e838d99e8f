// The advanced settings pages and the routing rules page in chromium against the real backend:
// the program's advanced, rule source and LAN report commands behind the test bridge, the
// operator stand-in for the policy and the stand-in kernel for the rule check. Signed in with a
// line stored, the page starts the kernel for it on the client's own port (its
// pre-initialisation), so this file runs apart from the others.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { accountRefreshAddress } from "../harness/lines";

// A line of the account's subscription with the operator's split rules, as a refresh stores it.
const AIRPORT_SUBSCRIPTION = {
  name: "岚帆加速器",
  nodes: [{ name: "香港 01", protocol: "socks5", server: "127.0.0.1", port: 1080, parameters: {} }],
  airportRules: {
    rules: ["DOMAIN-SUFFIX,example.com,节点选择", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"],
    targets: ["节点选择"],
  },
};

// A save runs the settings through the kernel twice; on a busy machine that takes seconds.
const SAVE = { timeout: 20_000 };
// Reads of the settings wait for a save under way elsewhere.
const READ = { timeout: 10_000 };
// The page's own start of the line's kernel.
const KERNEL = { timeout: 30_000 };

interface SavedSettings {
  mtu: number;
  dnsMode: string;
  dnsServers: string[];
  rules: { kind: string; value: string; action: string }[];
}

describe("advanced pages against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    backend = await startBackend();
    opened = await openPage(pageOptionsFor(backend));
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    await backend.bridge.call("subscription_save", { ...AIRPORT_SUBSCRIPTION, url: accountRefreshAddress() });
  });

  afterAll(async () => {
    await backend?.bridge.call("core_stop").catch(() => undefined);
    await opened?.close();
    await backend?.stop();
  });

  const load = () => backend.bridge.call<SavedSettings>("advanced_load");
  const running = async () => (await backend.bridge.call<{ runtime: { running: boolean } }>("connection_state")).runtime.running;
  const toasts = (page: Page, kind: "success" | "error") =>
    page.locator(`.notice-toast[data-kind="${kind}"]`).allTextContents().then((texts) => texts.join("\n"));

  // From the start page through the settings page and the overview to one advanced page.
  async function openAdvanced(target: string) {
    const { page } = opened;
    await page.goto(`${opened.origin}/`);
    await page.getByRole("button", { name: "设置" }).click();
    await page.locator('button[data-page="高级配置"]').click();
    await expect.poll(() => page.getByTestId("page-title").textContent(), READ).toBe("高级配置");
    await page.locator(`[data-advanced-page="高级配置"] button[data-page="${target}"]`).click();
    await expect.poll(() => page.getByTestId("page-title").textContent(), READ).toBe(target);
    return page;
  }

  it("edits the MTU and saves it, and shows the backend's refusal of one out of range", async () => {
    const page = await openAdvanced("MTU");
    const input = page.getByTestId("mtu-input");
    await expect.poll(() => input.inputValue(), READ).toBe("9000");
    await input.fill("1500");
    await page.getByRole("button", { name: "保存配置" }).click();
    await expect.poll(() => toasts(page, "success"), SAVE).toContain("已保存，重连后生效");
    expect((await load()).mtu).toBe(1500);

    await input.fill("100");
    await page.getByRole("button", { name: "保存配置" }).click();
    await expect.poll(() => toasts(page, "error"), SAVE).toContain("MTU 应在 1280–9000 之间");
    expect((await load()).mtu).toBe(1500);

    // The overview shows the saved value.
    await page.getByRole("button", { name: "后退" }).click();
    await expect.poll(() => page.locator('button[data-page="MTU"] [data-testid=overview-value]').textContent(), READ).toBe("1500");
  });

  it("shows the backend's validation text for a bad DNS entry, keeps the saved choice and applies a good one", async () => {
    const page = await openAdvanced("DNS");
    const list = page.getByRole("radiogroup", { name: "DNS 服务商" });
    await list.getByRole("radio", { name: /自定义 DNS/ }).click();
    const field = page.getByTestId("dns-custom-input");
    await field.fill("http://dns.example/dns-query");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await expect.poll(() => toasts(page, "error"), SAVE).toContain("DNS 仅支持 IP 或不带账号、查询参数的 HTTPS 地址");
    await expect.poll(() => page.getByTestId("dns-custom-error").textContent(), SAVE).toBe("保存失败，请检查 DNS 地址后重试");
    expect(await load()).toMatchObject({ dnsMode: "auto", dnsServers: [] });

    // With the line's kernel running, new DNS settings reconnect it with them applied.
    await expect.poll(() => running(), KERNEL).toBe(true);
    await field.fill("https://dns.example/dns-query");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await expect.poll(() => field.count(), SAVE).toBe(0);
    await expect.poll(() => toasts(page, "success"), SAVE).toContain("DNS 已应用");
    expect(await running()).toBe(true);
    expect(await load()).toMatchObject({ dnsMode: "custom", dnsServers: ["https://dns.example/dns-query"] });
    expect(await list.getByRole("radio", { name: /自定义 DNS/ }).getAttribute("aria-checked")).toBe("true");

    await list.getByRole("radio", { name: /Google/ }).click();
    await expect.poll(async () => (await load()).dnsServers, SAVE).toEqual(["https://dns.google/dns-query"]);
  });

  it("imports custom rules, checks them in the kernel and switches the rule source to the operator's rules", async () => {
    const page = await openAdvanced("规则");
    const importText = page.getByTestId("rule-import");
    await importText.fill("DOMAIN-SUFFIX,example.com,DIRECT\nDOMAIN,a.example,DIRECT,no-resolve");
    await page.getByRole("button", { name: "加入规则列表" }).click();
    await expect.poll(() => page.getByTestId("rule-import-error").isVisible(), READ).toBe(true);
    expect(await page.getByTestId("rule-row").count()).toBe(0);

    await importText.fill("# from the old client\nDOMAIN-SUFFIX,example.com,DIRECT\n- IP-CIDR6,2001:db8::/32,Nolvi");
    await page.getByRole("button", { name: "加入规则列表" }).click();
    await expect.poll(() => page.getByTestId("rule-row-value").allTextContents(), READ).toEqual(["example.com", "2001:db8::/32"]);
    await page.getByTestId("rule-kind").click();
    await page.getByRole("option", { name: "域名关键词" }).click();
    await page.getByTestId("rule-value").fill("ads");
    await page.getByTestId("rule-action").click();
    await page.getByRole("option", { name: "拒绝" }).click();
    await page.getByRole("button", { name: "添加", exact: true }).click();
    await page.getByRole("button", { name: "保存配置" }).click();
    await expect.poll(() => toasts(page, "success"), SAVE).toContain("已保存，重连后生效");
    expect((await load()).rules).toEqual([
      { kind: "suffix", value: "example.com", action: "direct" },
      { kind: "cidr", value: "2001:db8::/32", action: "proxy" },
      { kind: "keyword", value: "ads", action: "reject" },
    ]);

    await page.getByRole("button", { name: "校验规则" }).click();
    await expect.poll(() => toasts(page, "success"), { timeout: 20_000 }).toMatch(/客户端规则校验通过 · \d+ 条/);

    const source = page.getByTestId("rule-source");
    expect(await source.getAttribute("data-source")).toBe("client");
    await page.getByRole("radio", { name: "机场分流规则" }).click();
    await expect.poll(() => source.getAttribute("data-source"), READ).toBe("airport");
    await expect.poll(() => toasts(page, "success"), SAVE).toContain("已切换，下次连接生效");
    expect(await backend.bridge.call("connection_rules_state", {})).toMatchObject({ source: "airport", airportAvailable: true });
    // The operator's rules replace the user's own, so their editor goes; the mode stays the user's.
    await expect.poll(() => page.getByTestId("rule-import").count(), READ).toBe(0);
    expect(await page.getByTestId("route-mode-select").isDisabled()).toBe(false);

    await page.getByRole("button", { name: "校验规则" }).click();
    await expect.poll(() => toasts(page, "success"), { timeout: 20_000 }).toContain("机场规则校验通过 · 3 条");
  });

  it("shows the address and port to share on the LAN page while the kernel runs", async () => {
    const page = await openAdvanced("局域网代理");
    await expect.poll(() => running(), KERNEL).toBe(true);
    const info = await backend.bridge.call<{ address: string; port: number; running: boolean }>("advanced_lan_info");
    expect(info.running).toBe(true);
    // The page reads the report again on a refresh of the network status.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.network-status-refresh")));
    await expect.poll(() => page.getByTestId("lan-port").textContent(), READ).toBe(String(info.port));
    const shown = await page.getByTestId("lan-address").textContent();
    expect(shown).toBe(info.address ? `${info.address}:${info.port}` : "未获取到局域网地址");
    expect(await page.getByTestId("lan-info").textContent()).toContain("客户端已连接");
    expect(await page.getByRole("button", { name: "复制连接信息" }).isDisabled()).toBe(!info.address);
  });
});
