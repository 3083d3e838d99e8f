// Plans, orders and the balance recharge in chromium against the real backend and the operator
// stand-in: a plan bought with a coupon and paid on the stand-in's payment page, followed until
// the operator completes it; a recharge credited the same way; a payment address that is not
// https refused.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

// Each wait ends on the state it waits for; the order watch checks every five seconds, so the
// limit leaves room for a few rounds on a loaded machine.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 200 });

interface OrderState {
  trade_no: string;
  status: number;
  total_amount: number;
  discount_amount: number;
}

describe("plans, orders and recharge against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  const orderOf = async (tradeNo: string) => {
    const orders = await backend.bridge.call<OrderState[]>("account_request", { action: "orders", payload: {} });
    return orders.find((order) => order.trade_no === tradeNo);
  };
  // What the phone does with the QR code: opens the payment page and pays.
  const payOnPage = async (tradeNo: string) => {
    const payment: Page = await opened.context.newPage();
    try {
      await payment.goto(`${backend.operator.origin}/pay/${tradeNo}`);
      await payment.locator("#pay").click();
      await payment.locator("#paid").waitFor();
    } finally {
      await payment.close();
    }
  };

  it("buys a plan with a coupon, pays it and follows the order until it is complete", async () => {
    const { page } = opened;
    await page.getByTestId("sidebar").getByRole("button", { name: "套餐" }).click();
    const card = page.locator(".plan-card", { hasText: "标准版" });
    await poll(() => card.getByTestId("plan-price").textContent()).toBe("¥28.00 /月");
    await card.getByRole("button", { name: "选择套餐" }).click();

    const dialog = page.getByTestId("purchase-dialog");
    await dialog.getByRole("button", { name: /^年付/ }).click();
    await dialog.locator("#purchase-coupon").fill("WELCOME10");
    await dialog.getByTestId("apply-coupon").click();
    await poll(() => dialog.getByTestId("coupon-applied").textContent()).toBe("已应用，优惠 ¥28.00");
    expect(await dialog.getByTestId("purchase-total").textContent()).toBe("¥280.00¥252.00 /年");
    await dialog.getByTestId("create-order").click();

    const detail = page.getByTestId("order-detail");
    await poll(() => detail.getByTestId("detail-trade-no").count()).toBe(1);
    const tradeNo = (await detail.getByTestId("detail-trade-no").textContent())!;
    expect(await page.locator(".app").getAttribute("data-page")).toBe("我的订单");
    expect(await orderOf(tradeNo)).toMatchObject({ status: 0, total_amount: 25200, discount_amount: 2800 });

    await detail.getByRole("radio", { name: /支付宝/ }).click();
    await detail.getByTestId("pay-order").click();
    await poll(() => page.getByRole("img", { name: "支付二维码" }).count()).toBe(1);

    await payOnPage(tradeNo);
    await poll(() => page.getByTestId("paid-dialog").textContent()).toContain("套餐已开通，可以开始使用了。");
    expect((await orderOf(tradeNo))?.status).toBe(3);
    await page.getByRole("button", { name: "完成" }).click();
    const row = page.locator(`.order-row[data-trade-no="${tradeNo}"]`);
    await poll(() => row.locator(".order-status").getAttribute("class")).toContain("order-status-3");
  });

  it("recharges the balance from the wallet button and shows the balance the operator credited", async () => {
    const { page } = opened;
    const before = (await backend.bridge.call<{ balance: number }>("account_request", { action: "me", payload: {} })).balance;
    await page.getByTestId("sidebar").getByRole("button", { name: "加速" }).click();
    await page.getByTestId("wallet").click();
    const dialog = page.getByTestId("recharge-dialog");
    await poll(() => dialog.getByTestId("recharge-limits").textContent()).toBe("最低 10 元 · 最高 1,000 元");
    await dialog.locator("#recharge-amount").fill("88.8");
    await dialog.getByRole("radio", { name: /支付宝/ }).click();
    expect(await dialog.getByTestId("recharge-pay").textContent()).toBe("¥88.80");
    await dialog.getByTestId("recharge-submit").click();
    await poll(() => dialog.getByRole("img", { name: "充值支付二维码" }).count()).toBe(1);
    expect(await dialog.getByTestId("recharge-status").textContent()).toBe("等待支付");

    const orders = await backend.bridge.call<(OrderState & { is_recharge: boolean })[]>("account_request", { action: "orders", payload: {} });
    const recharge = orders.find((order) => order.is_recharge && order.status === 0 && order.total_amount === 8880)!;
    await payOnPage(recharge.trade_no);
    await poll(() => page.getByTestId("paid-dialog").textContent()).toContain("充值已到账，账户余额已更新。");
    await page.getByRole("button", { name: "完成" }).click();

    const after = (await backend.bridge.call<{ balance: number }>("account_request", { action: "me", payload: {} })).balance;
    expect(after).toBe(before + 8880);
    const shown = new Intl.NumberFormat("zh-CN", { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(after / 100);
    await poll(() => page.getByTestId("wallet-balance").innerText()).toBe(`余额 ¥${shown}`);
  });

  it("refuses a payment address that is not https and opens nothing", async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/faults", {
      path: "/api/client/commerce/order-checkout",
      status: 200,
      body: { data: { type: 1, data: "http://pay.lanfan.example/checkout" } },
      times: 1,
    });
    await page.getByTestId("sidebar").getByRole("button", { name: "套餐" }).click();
    await page.getByTestId("open-orders").click();
    const pending = page.locator(".order-row", { has: page.locator(".order-status-0") }).first();
    await pending.getByRole("button", { name: "立即付款" }).click();
    const detail = page.getByTestId("order-detail");
    await poll(() => detail.getByRole("radio").count()).toBeGreaterThan(0);
    await detail.getByTestId("pay-order").click();
    await poll(() => detail.getByRole("alert").textContent()).toBe("支付链接必须使用 HTTPS");
    expect(opened.context.pages()).toHaveLength(1);
    const log = await operatorAdmin<{ path: string }[]>(backend.operator, "GET", "/requests");
    expect(log.some((entry) => entry.path === "/api/client/commerce/order-checkout")).toBe(true);
  });
});
