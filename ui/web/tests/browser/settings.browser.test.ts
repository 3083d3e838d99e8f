// The settings, language and built-in proxy pages in chromium against the real backend: start at
// login writes and removes the XDG autostart entry, an upstream proxy is synchronised from the
// operator stand-in, added, checked through a loopback proxy and selected, and the language and
// theme outlive a restart of the page.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signInDemo, startOperator, startTestBridge, type OperatorStandIn, type TestBridge } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { startCheckEndpoint, startLoopbackProxy, type CheckEndpoint, type LoopbackProxy } from "../harness/upstreamProxy";

const PROXY_USER = "tester";
const PROXY_PASSWORD = "loopback-secret-7";

interface EntryView {
  id: string;
  name: string;
  managed: boolean;
  selected: boolean;
  passwordSet: boolean;
}

describe("settings and built-in proxy against the real backend", () => {
  let check: CheckEndpoint;
  let proxy: LoopbackProxy;
  let operator: OperatorStandIn;
  let backend: { bridge: TestBridge };
  let opened: OpenedPage;

  beforeAll(async () => {
    operator = await startOperator();
    check = await startCheckEndpoint(operator.dir);
    proxy = await startLoopbackProxy(PROXY_USER, PROXY_PASSWORD);
    backend = { bridge: await startTestBridge(operator, { proxyCheckUrl: check.url }) };
    await signInDemo(backend.bridge);
    opened = await openPage(pageOptionsFor({ bridge: backend.bridge, operator }));
  }, 120_000);

  afterAll(async () => {
    await opened?.close();
    await backend?.bridge.stop();
    await operator?.stop();
    await proxy?.stop();
    await check?.stop();
  });

  const autostartDir = () => join(backend.bridge.configDir, "autostart");
  const desktopEntries = () => (existsSync(autostartDir()) ? readdirSync(autostartDir()).filter((f) => f.endsWith(".desktop")) : []);
  const openSettings = async (page: Page) => {
    await page.locator("[data-testid=open-settings]").click();
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("设置");
  };

  it("switches start at login on and off through the autostart entry", async () => {
    const { page } = opened;
    await page.goto(`${opened.origin}/`);
    await openSettings(page);
    const toggle = page.getByRole("switch", { name: "开机自启" });
    await expect.poll(() => toggle.isEnabled()).toBe(true);
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    expect(desktopEntries()).toEqual([]);

    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    const entries = desktopEntries();
    expect(entries).toHaveLength(1);
    const text = readFileSync(join(autostartDir(), entries[0]!), "utf8");
    expect(text).toContain("[Desktop Entry]");
    expect(text).toMatch(/^Exec=".*corvane_test_bridge"$/m);
    expect(await backend.bridge.call("autostart_status")).toBe(true);

    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("false");
    expect(desktopEntries()).toEqual([]);

    // An entry made outside the client shows within the page's next read.
    await backend.bridge.call("maintenance_set", { key: "autostart", enabled: true });
    await expect.poll(() => toggle.getAttribute("aria-checked"), { timeout: 10_000 }).toBe("true");
    await backend.bridge.call("maintenance_set", { key: "autostart", enabled: false });
    await expect.poll(() => toggle.getAttribute("aria-checked"), { timeout: 10_000 }).toBe("false");
  });

  it("fetches the operator's proxies, adds one checked through a loopback proxy and selects it", async () => {
    const { page } = opened;
    await page.goto(`${opened.origin}/`);
    await openSettings(page);
    await page.locator(`button[data-page="内置代理"]`).click();
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("内置代理");

    // Opening the page synchronised with the operator: its two proxies are listed, masked.
    const operatorHttp = page.getByRole("button", { name: "选择代理：岚帆内置 HTTP" });
    await operatorHttp.waitFor();
    await page.getByRole("button", { name: "选择代理：岚帆内置 SOCKS5" }).waitFor();
    const operatorRow = page.locator("[data-proxy-id='provider:1']");
    expect(await operatorRow.getByTestId("proxy-address").textContent()).toBe("127.***.***.1");
    expect(await operatorRow.locator("button").count()).toBe(1); // no details or delete
    const status = await backend.bridge.call<Record<string, unknown>>("maintenance_status");
    expect(status).toMatchObject({ providerAvailable: true, providerVisible: true });
    // The operator's proxies reach the loopback check too.
    await expect.poll(() => operatorRow.getByTestId("proxy-status").getAttribute("data-state"), { timeout: 20_000 }).toBe("ok");

    // Add the loopback proxy.
    await page.getByRole("button", { name: "添加代理" }).click();
    const dialog = page.getByRole("dialog", { name: "添加代理" });
    await dialog.getByLabel("名称").fill("本机回环代理");
    await dialog.getByRole("radio", { name: "HTTP" }).click();
    await dialog.getByLabel("服务器地址").fill("127.0.0.1");
    await dialog.getByLabel("端口").fill(String(proxy.port));
    await dialog.getByLabel("用户名（可选）").fill(PROXY_USER);
    await dialog.getByLabel("密码（可选）").fill(PROXY_PASSWORD);
    const checksBefore = check.hits;
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });

    const entries = await backend.bridge.call<EntryView[]>("maintenance_proxy_entries");
    const mine = entries.find((entry) => entry.name === "本机回环代理");
    expect(mine).toMatchObject({ managed: false, passwordSet: true });
    const row = page.locator(`[data-proxy-id='${mine!.id}']`);
    await expect.poll(() => row.getByTestId("proxy-status").getAttribute("data-state"), { timeout: 20_000 }).toBe("ok");
    expect(await row.getByTestId("proxy-status").textContent()).toMatch(/^HTTP · 可用 · \d+ 毫秒$/);
    expect(await row.getByTestId("proxy-address").textContent()).toBe(`127.0.0.1:${proxy.port}`);
    expect(proxy.forwarded).toContain(`CONNECT ${new URL(check.url).host}`);
    expect(check.hits).toBeGreaterThan(checksBefore);
    // The password went to the backend and nowhere back.
    expect(await page.content()).not.toContain(PROXY_PASSWORD);
    expect(JSON.stringify(await backend.bridge.call("maintenance_status"))).not.toContain(PROXY_PASSWORD);
    await page.getByRole("button", { name: "代理详情：本机回环代理" }).click();
    const editor = page.getByRole("dialog", { name: "编辑代理" });
    expect(await editor.getByLabel("密码（可选）").inputValue()).toBe("");
    expect(await editor.getByLabel("密码（可选）").getAttribute("placeholder")).toBe("留空保留原密码");
    await editor.getByRole("button", { name: "取消" }).click();
    await editor.waitFor({ state: "detached" });

    // Choose the operator's proxy, then the loopback one again, and switch the proxy on.
    await operatorHttp.click();
    await expect.poll(() => operatorHttp.getAttribute("aria-pressed")).toBe("true");
    const chooseMine = page.getByRole("button", { name: "选择代理：本机回环代理" });
    await expect.poll(() => chooseMine.isEnabled()).toBe(true);
    await chooseMine.click();
    await expect.poll(() => chooseMine.getAttribute("aria-pressed")).toBe("true");
    expect(await operatorHttp.getAttribute("aria-pressed")).toBe("false");
    const enable = page.getByRole("switch", { name: "启用内置代理" });
    await expect.poll(() => enable.isEnabled()).toBe(true);
    await enable.click();
    await expect.poll(() => enable.getAttribute("aria-checked")).toBe("true");
    await expect.poll(() => backend.bridge.call("maintenance_proxy_state")).toEqual({ configured: true, enabled: true });
    const after = await backend.bridge.call<EntryView[]>("maintenance_proxy_entries");
    expect(after.filter((entry) => entry.selected).map((entry) => entry.id)).toEqual([mine!.id]);

    // A proxy with the wrong password is reported unavailable, and the loopback proxy refused it.
    const refusedBefore = proxy.refused;
    await page.getByRole("button", { name: "添加代理" }).click();
    const wrong = page.getByRole("dialog", { name: "添加代理" });
    await wrong.getByLabel("名称").fill("错误密码");
    await wrong.getByRole("radio", { name: "HTTP" }).click();
    await wrong.getByLabel("服务器地址").fill("127.0.0.1");
    await wrong.getByLabel("端口").fill(String(proxy.port));
    await wrong.getByLabel("用户名（可选）").fill(PROXY_USER);
    await wrong.getByLabel("密码（可选）").fill("not-the-password");
    await wrong.getByRole("button", { name: "保存" }).click();
    await wrong.waitFor({ state: "detached" });
    const wrongRow = page.locator("[data-proxy-id]", { hasText: "错误密码" });
    await expect.poll(() => wrongRow.getByTestId("proxy-status").textContent(), { timeout: 20_000 }).toBe("HTTP · 不可用");
    expect(proxy.refused).toBeGreaterThan(refusedBefore);

    // Deleting it asks first.
    await page.getByRole("button", { name: "删除代理：错误密码" }).click();
    await page.getByRole("dialog", { name: "删除代理？" }).getByRole("button", { name: "删除" }).click();
    await wrongRow.waitFor({ state: "detached" });
  });

  it("keeps the chosen language and theme across a restart of the page", async () => {
    const { page, context } = opened;
    await page.goto(`${opened.origin}/`);
    await openSettings(page);
    await page.getByRole("radio", { name: "暗黑" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await page.locator(`button[data-page="应用语言"]`).click();
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("应用语言");
    await page.getByRole("radio", { name: "English" }).click();
    await expect.poll(() => page.getByTestId("page-title").textContent()).toBe("Language");
    expect(await page.getByRole("radio", { name: "English" }).getAttribute("aria-checked")).toBe("true");

    // A new page in the same browser profile: the front end starts from scratch.
    await page.close();
    const restarted = await context.newPage();
    opened.page = restarted;
    await restarted.goto(`${opened.origin}/`);
    await expect.poll(() => restarted.evaluate(() => document.documentElement.lang)).toBe("en");
    expect(await restarted.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await restarted.locator("[data-testid=open-settings]").click();
    await expect.poll(() => restarted.getByTestId("page-title").textContent()).toBe("Settings");
    expect(await restarted.locator(`button[data-page="应用语言"]`).textContent()).toContain("English");
    expect(await restarted.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked")).toBe("true");
  });
});
