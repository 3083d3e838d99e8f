// The account's lines refreshed from the operator stand-in in chromium against the real backend:
// stored after sign-in, refreshed by hand, and the connected line reconnected only when its
// entry changed.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO_ACCOUNT, operatorAdmin, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";

const HTTP_LINE = "🇭🇰 香港 01 | HTTP";
const LIMIT_MS = 30_000;

interface LineSummary {
  id: string;
  name: string;
}

describe("refreshing the account's lines against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  const connects: Record<string, unknown>[] = [];
  const failedCommands: string[] = [];

  beforeAll(async () => {
    backend = await startBackend({ accountLines: true });
    opened = await openPage(pageOptionsFor(backend));
    opened.page.on("request", (request) => {
      if (request.url() === "http://ipc.localhost/node_connect") connects.push(JSON.parse(request.postData() ?? "{}") as Record<string, unknown>);
    });
    opened.page.on("response", async (response) => {
      if (response.url().startsWith("http://ipc.localhost/") && response.status() !== 200 && !response.url().includes("/__events")) {
        failedCommands.push(`${response.url().slice("http://ipc.localhost/".length)}: ${await response.text().catch(() => "")}`);
      }
    });
  }, 120_000);

  afterAll(async () => {
    // Commands the page saw fail, to tell why a step did not happen.
    if (failedCommands.length > 0) console.log(failedCommands.join("\n"));
    await backend?.bridge.call("core_stop").catch(() => undefined);
    await opened?.close();
    await backend?.stop();
  });

  const lines = () => backend.bridge.call<LineSummary[]>("nodes_list");
  const status = () => opened.page.getByTestId("connection-status").textContent();
  const proxyActive = async () => (await backend.bridge.call<{ active: boolean }>("system_proxy_status")).active;
  const lastSuccess = () => opened.page.locator('.notice-toast[data-kind="success"]').last().textContent();
  const refreshByHand = async () => {
    const refresh = opened.page.getByTestId("refresh");
    await expect.poll(() => refresh.isEnabled(), { timeout: LIMIT_MS }).toBe(true);
    await refresh.click();
    await expect.poll(lastSuccess, { timeout: 60_000, message: failedCommands.join("\n") }).toMatch(/^已更新 \d+ 条线路/);
    await expect.poll(() => refresh.isEnabled(), { timeout: LIMIT_MS }).toBe(true);
  };

  it("stores the operator's lines after sign-in and reconnects the connected line only when its entry changed", async () => {
    const { page } = opened;
    expect(await lines()).toEqual([]);
    await page.goto(`${opened.origin}/`);
    // The page's refresh after sign-in stores the lines; notice lines are dropped on the way.
    await expect.poll(async () => (await lines()).map((line) => line.name), { timeout: 60_000, message: failedCommands.join("\n") }).toContain(HTTP_LINE);
    expect((await lines()).some((line) => /^(剩余流量|套餐到期)/.test(line.name))).toBe(false);
    const httpId = (await lines()).find((line) => line.name === HTTP_LINE)!.id;
    const subscriptions = await backend.bridge.call<{ account: boolean; count: number }[]>("subscriptions_list");
    expect(subscriptions.filter((entry) => entry.account)).toHaveLength(1);

    // Connect the http line with the power button.
    await expect.poll(() => page.getByTestId("route-name").textContent(), { timeout: LIMIT_MS }).toBe("自动选择");
    await page.getByTestId("route-capsule").click();
    const row = page.locator(`[data-testid=route-row][data-line-id="${httpId}"] button[data-row]`);
    await expect.poll(() => row.isEnabled(), { timeout: LIMIT_MS }).toBe(true);
    await row.click();
    await expect.poll(async () => (await backend.bridge.call<LineSummary | null>("node_current").catch(() => null))?.id, { timeout: LIMIT_MS }).toBe(httpId);
    const power = page.getByTestId("power-button");
    await expect.poll(() => power.isEnabled(), { timeout: LIMIT_MS }).toBe(true);
    await power.click();
    await expect.poll(status, { timeout: LIMIT_MS, message: failedCommands.join("\n") }).toBe("闪电加速中");
    await expect.poll(proxyActive).toBe(true);

    // Same entries: the list is reloaded, the connection left alone.
    connects.length = 0;
    await refreshByHand();
    expect(connects).toEqual([]);

    // New line credentials at the operator: the running line is reconnected with its new entry.
    await operatorAdmin(backend.operator, "POST", "/lines/rotate", { email: DEMO_ACCOUNT.email });
    await refreshByHand();
    await expect.poll(() => connects.length, { timeout: LIMIT_MS }).toBe(1);
    expect(connects[0]).toMatchObject({ id: httpId, systemProxy: true, refreshOnly: true });
    await expect.poll(status, { timeout: LIMIT_MS }).toBe("闪电加速中");
    expect(await proxyActive()).toBe(true);
    expect((await backend.bridge.call<LineSummary | null>("node_current"))?.id).toBe(httpId);

    await expect.poll(() => power.isEnabled(), { timeout: LIMIT_MS }).toBe(true);
    await power.click();
    await expect.poll(status, { timeout: LIMIT_MS }).toBe("未连接");
    await expect.poll(proxyActive).toBe(false);
  }, 240_000);
});
