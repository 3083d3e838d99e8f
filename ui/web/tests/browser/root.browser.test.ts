// The root page in chromium against the real backend: the page stack, the route mode menu under
// the operator's policy, and the traffic of a real connection through the stand-in kernel.
import { readFileSync } from "node:fs";
import type { Server } from "node:http";
import { request as httpsRequest } from "node:https";
import type { Socket } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO_ACCOUNT, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { directKernelConfig, downloadThrough, streamingOrigin } from "../harness/traffic";

// A change to the operator stand-in's client settings through its admin surface.
function operatorConfig(backend: Backend, settings: Record<string, unknown>): Promise<void> {
  const { operator } = backend;
  const token = readFileSync(join(operator.dir, "admin-token"), "utf8").trim();
  const body = JSON.stringify({ settings });
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      `${operator.origin}/__admin/config`,
      { method: "POST", ca: readFileSync(operator.caFile), headers: { "x-admin-token": token, "content-type": "application/json" } },
      (res) => {
        res.resume();
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`admin config: ${res.statusCode}`))));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

describe("root page against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let origin: { server: Server; port: number } | undefined;
  let download: Socket | undefined;

  beforeAll(async () => {
    backend = await startBackend();
    // Signed out, the window shows only the sign-in screen.
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    opened = await openPage(pageOptionsFor(backend));
  });

  afterAll(async () => {
    download?.destroy();
    await backend?.bridge.call("core_stop").catch(() => undefined);
    if (origin) await new Promise((resolve) => origin!.server.close(resolve));
    await opened?.close();
    await backend?.stop();
  });

  const currentPage = () => opened.page.locator(".app").getAttribute("data-page");
  const title = () => opened.page.getByTestId("page-title").textContent();

  it("restores pages backward and forward", async () => {
    const { page } = opened;
    await page.goto(`${opened.origin}/`);
    await expect.poll(currentPage).toBe("加速");
    await page.getByRole("button", { name: "设置" }).click();
    await expect.poll(title).toBe("设置");
    await page.getByRole("button", { name: "实时连接" }).click();
    await expect.poll(title).toBe("实时连接");
    await expect.poll(() => page.getByTestId("connections-empty").textContent()).toBe("开启加速后，可查看正在连接的网站。");

    await page.getByRole("button", { name: "后退" }).click();
    await expect.poll(title).toBe("设置");
    await page.getByRole("button", { name: "前进" }).click();
    await expect.poll(title).toBe("实时连接");
    expect(await page.getByRole("button", { name: "前进" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "后退" }).click();
    await page.getByRole("button", { name: "后退" }).click();
    await expect.poll(currentPage).toBe("加速");
    await expect.poll(() => page.getByTestId("toolbar").isVisible()).toBe(true);
  });

  it("moves the chart and the rates with traffic through the kernel, and closes a connection from the table", async () => {
    const { page } = opened;
    const mixedPort = backend.bridge.kernelPort;
    const config = directKernelConfig(mixedPort);
    // The kernel starts by hand only under a loaded policy that leaves the mode to the user.
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    await backend.bridge.call("core_start", { engine: "pelk", config: JSON.stringify(config) });
    origin = await streamingOrigin();
    download = await downloadThrough(mixedPort, "127.0.0.1", origin.port);
    let closed = false;
    download.on("close", () => (closed = true));

    // The sidebar's rates move while the kernel carries the download.
    const rateValue = async () => (await page.getByTestId("download-rate").textContent()) ?? "";
    await expect.poll(rateValue, { timeout: 15_000 }).toMatch(/^[\d.,]+\s?(KB|MB)\/s$/);

    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "实时连接" }).click();
    const rows = page.getByTestId("connection-row");
    await expect.poll(() => rows.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    const row = rows.filter({ hasText: `127.0.0.1:${origin.port}` });
    await expect.poll(() => row.count()).toBe(1);
    expect(await row.locator("td").nth(1).textContent()).toBe("直连");

    // The chart draws both series once two samples are in.
    await expect.poll(() => page.locator('[data-testid=traffic-chart] .recharts-area').count(), { timeout: 15_000 }).toBe(2);
    const path = () => page.locator("[data-testid=traffic-chart] .recharts-area-curve").first().getAttribute("d");
    const first = await path();
    await expect.poll(path, { timeout: 15_000 }).not.toBe(first);

    await row.getByRole("button", { name: /^断开 / }).click();
    await expect.poll(() => closed, { timeout: 10_000 }).toBe(true);
    await expect.poll(() => row.count(), { timeout: 10_000 }).toBe(0);
    await backend.bridge.call("core_stop");
  });

  it("changes the route mode while the policy allows it and locks the menu once the operator forbids it", async () => {
    const { page } = opened;
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    await page.reload();
    const trigger = page.getByTestId("route-mode");
    // The mode shows once the page has read the advanced settings, and again after the operator's
    // policy arrives; about half a second after the load event on an idle machine.
    await expect.poll(() => trigger.getAttribute("aria-label"), { timeout: 15_000 }).toBe("切换分流模式：规则模式");
    await trigger.click();
    await page.getByRole("menuitemcheckbox", { name: "全局代理" }).click();
    await expect.poll(() => trigger.getAttribute("aria-label")).toBe("切换分流模式：全局代理");
    expect(await backend.bridge.call("advanced_load")).toMatchObject({ routeMode: "global" });
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').last().textContent()).toBe("模式已保存，下次连接生效");

    await operatorConfig(backend, { allow_mode_change: false, default_mode: "rule" });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    expect(await backend.bridge.call("connection_policy_cached")).toMatchObject({ allow_mode_change: false });
    await page.reload();
    await expect.poll(() => trigger.getAttribute("data-locked"), { timeout: 15_000 }).toBe("true");
    expect(await trigger.getAttribute("data-tooltip")).toBe("连接模式由管理员设置");
    await trigger.click();
    const items = page.getByRole("menuitemcheckbox");
    await expect.poll(() => items.count()).toBe(3);
    for (const item of await items.all()) expect(await item.getAttribute("aria-disabled")).toBe("true");
    await page.keyboard.press("Escape");
  });
  // Whether an element's text shows whole on one line: no wrap, no ellipsis.
  const wholeOnOneLine = (element: Element) => {
    const box = element as HTMLElement;
    const lineHeight = parseFloat(getComputedStyle(box).lineHeight) || 20;
    return box.getBoundingClientRect().height < lineHeight * 1.5 && box.scrollWidth <= box.clientWidth + 1;
  };

  it.each(["en", "ru"])("keeps the wallet's amount and the home labels whole at the smallest size (%s)", async (locale) => {
    const small = await openPage({ ...pageOptionsFor(backend), locale, viewport: { width: 820, height: 580 } });
    try {
      const { page } = small;
      await page.goto(`${small.origin}/`);
      await expect.poll(() => page.locator(".app").getAttribute("data-page"), { timeout: 15_000 }).toBe("加速");
      await expect.poll(() => page.getByTestId("wallet-balance").innerText()).toMatch(/^¥\s?(?:\d[\d\s.,]*|—)$/);
      for (const label of ["upload-label", "download-label"]) {
        expect(await page.getByTestId(label).locator("span").evaluate(wholeOnOneLine)).toBe(true);
      }
      const tabs = page.locator("[data-testid=mode-tab-label] .truncate");
      await expect.poll(() => tabs.count(), { timeout: 15_000 }).toBeGreaterThan(0);
      for (const tab of await tabs.all()) expect([await tab.textContent(), await tab.evaluate(wholeOnOneLine)]).toEqual([await tab.textContent(), true]);
      // The built-in brand's longer translations take two lines beside the logo rather than an ellipsis.
      expect(await page.getByTestId("brand-name").evaluate((element) => element.scrollHeight <= element.clientHeight + 1)).toBe(true);
    } finally {
      await small.close();
    }
  });

  it("opens the line picker where it fits in the window", async () => {
    const { page } = opened;
    await page.goto(`${opened.origin}/`);
    await expect.poll(currentPage).toBe("加速");
    await page.getByTestId("route-capsule").click();
    const picker = page.getByTestId("route-picker");
    await picker.waitFor();
    const { top, bottom, height } = await picker.evaluate((element) => {
      const box = element.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, height: window.innerHeight };
    });
    expect(top).toBeGreaterThanOrEqual(0);
    expect(bottom).toBeLessThanOrEqual(height);
    // It keeps clear of the capsule on the side it took.
    const capsule = (await page.getByTestId("route-capsule").boundingBox())!;
    const side = await page.locator("[data-picker-side]").getAttribute("data-picker-side");
    if (side === "top") expect(bottom).toBeLessThanOrEqual(capsule.y);
    else expect(top).toBeGreaterThanOrEqual(capsule.y + capsule.height);
    await page.keyboard.press("Escape");
  });
});
