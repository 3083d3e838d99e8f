// A failure that comes back is told again, in chromium against the real backend and the operator
// stand-in: the orders failing to load twice, and an advertisement whose link is refused clicked
// twice, each give their toast the second time too, once the first one has been closed.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

const WAIT_MS = 60_000;
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: WAIT_MS, interval: 200 });

describe("repeated failures against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  const errors = () => opened.page.locator('.notice-toast[data-kind="error"] .notice-toast-text').allTextContents();
  const closeToasts = async () => {
    const { page } = opened;
    while ((await page.locator(".notice-toast").count()) > 0) await page.getByRole("button", { name: "关闭提示" }).first().click();
  };

  it("tells an orders load that fails again a second time", { timeout: 3 * WAIT_MS }, async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/faults", { path: "/api/client/commerce/orders", status: 500, body: { error: { message: "订单服务维护中" } } });
    await page.getByTestId("sidebar").getByRole("button", { name: "套餐" }).click();
    await closeToasts();
    await page.getByTestId("open-orders").click();
    await poll(errors).toEqual(["订单服务维护中"]);
    await closeToasts();
    await page.getByRole("button", { name: "重新加载" }).click();
    await poll(errors).toEqual(["订单服务维护中"]);
    await closeToasts();
    // Once the operator answers again, so does the list.
    await operatorAdmin(backend.operator, "DELETE", "/faults");
    await page.getByRole("button", { name: "重新加载" }).click();
    await poll(() => page.locator(".order-row").count()).toBeGreaterThan(0);
  });

  it("tells a refused advertisement link each time it is clicked", { timeout: 3 * WAIT_MS }, async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/advertisements", {
      advertisements: [{ id: "ad_plain_http_target_0001", title: "旧活动页", mode: "external", target: "http://www.lanfan.example/old", picture: "png" }],
    });
    await page.getByTestId("sidebar").getByRole("button", { name: "加速" }).click();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.account-ready")));
    const tile = page.getByRole("button", { name: "旧活动页，在浏览器打开" });
    await tile.waitFor({ timeout: WAIT_MS });
    await closeToasts();
    for (let time = 0; time < 2; time += 1) {
      await tile.click();
      await poll(errors).toEqual(["广告链接无法打开"]);
      await closeToasts();
    }
  });
});
