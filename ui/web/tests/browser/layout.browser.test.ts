// What the smallest window shows of the dialogs and the sidebar, in chromium against the real
// backend and the operator stand-in, measured by the boxes the page lays out: a dialog's buttons
// stay inside the window however tall its content, the coupon's apply button keeps its word on
// one line, the order detail and the recharge close without cancelling anything, the orders page
// reaches the wallet, and the sidebar's labels are not cut beside the support chat's count.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";
import { REGULAR, SMALLEST, startIn } from "../harness/screens";

const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 200 });
const LIMIT = { timeout: 180_000 };
const LANGUAGES: Language[] = ["zh-CN", "en", "ru"];

// Whether the whole of the element lies inside the window.
async function inWindow(page: Page, target: Locator): Promise<boolean> {
  const box = await target.boundingBox();
  const size = page.viewportSize();
  if (!box || !size) return false;
  return box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height;
}

// How many lines the element's text takes.
const textLines = (target: Locator) =>
  target.evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
  });

describe("the dialogs and the sidebar in the smallest window", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  const start = async (language: Language, size = SMALLEST) => {
    await opened.page.setViewportSize(size);
    await startIn(opened.page, `${opened.origin}/`, language, "light");
    await opened.page.getByTestId("toolbar").waitFor();
  };

  it("keeps the purchase dialog's confirm button in the window and the coupon's apply button on one line", LIMIT, async () => {
    const { page } = opened;
    for (const language of LANGUAGES) {
      await start(language);
      await page.getByTestId("sidebar").getByRole("button", { name: translate("套餐", language), exact: true }).click();
      await page.locator(".plan-card", { hasText: "标准版" }).getByRole("button").click();
      const dialog = page.getByRole("dialog");
      await dialog.getByTestId("purchase-dialog").waitFor();
      const confirm = dialog.getByTestId("create-order");
      expect(await inWindow(page, confirm), `${language}: the confirm button`).toBe(true);
      expect(await textLines(dialog.getByTestId("apply-coupon")), `${language}: the apply button`).toBe(1);
      await confirm.click({ trial: true });
    }
  });

  it("shows an order's detail with its QR code and footer inside the window, and closes it without cancelling", LIMIT, async () => {
    const { page } = opened;
    // The unpaid order the operator holds for the demo account.
    const orders = () => backend.bridge.call<{ trade_no: string; status: number; is_recharge?: boolean }[]>("account_request", { action: "orders", payload: {} });
    const tradeNo = (await orders()).find((order) => order.status === 0 && !order.is_recharge)!.trade_no;
    for (const [language, size] of [["zh-CN", SMALLEST], ["ru", SMALLEST], ["en", { width: REGULAR.width, height: 800 }]] as const) {
      await start(language, size);
      await page.getByTestId("sidebar").getByRole("button", { name: translate("套餐", language), exact: true }).click();
      await page.getByTestId("open-orders").click();
      await page.locator(`.order-row[data-trade-no="${tradeNo}"]`).getByRole("button", { name: translate("立即付款", language) }).click();
      const detail = page.getByTestId("order-detail");
      await detail.getByRole("radio", { name: /支付宝/ }).click();
      await detail.getByTestId("pay-order").click();
      await page.getByTestId("payment-qr").waitFor();
      for (const part of [detail.getByTestId("pay-order"), page.getByRole("dialog").getByRole("button", { name: translate("关闭", language), exact: true })]) {
        expect(await inWindow(page, part), `${language} at ${size.height} px`).toBe(true);
      }
      await page.getByRole("dialog").getByRole("button", { name: translate("关闭", language), exact: true }).click();
      await poll(() => page.getByRole("dialog").count()).toBe(0);
      expect((await orders()).find((order) => order.trade_no === tradeNo)?.status).toBe(0);
    }
  });

  it("opens the recharge from the orders page, closes its entry view, and keeps its QR view's footer in the window", LIMIT, async () => {
    const { page } = opened;
    for (const language of ["zh-CN", "ru"] as const) {
      await start(language);
      await page.getByTestId("sidebar").getByRole("button", { name: translate("套餐", language), exact: true }).click();
      await page.getByTestId("open-orders").click();
      await page.getByTestId("orders-recharge").click();
      const dialog = page.getByRole("dialog");
      await dialog.getByTestId("recharge-dialog").locator("[role=radio][aria-checked=true]").waitFor();
      const close = dialog.getByRole("button", { name: translate("关闭", language), exact: true });
      expect(await inWindow(page, close)).toBe(true);
      await close.click();
      await poll(() => dialog.count()).toBe(0);

      await page.getByTestId("orders-recharge").click();
      await dialog.locator("#recharge-amount").fill("88.8");
      await dialog.getByRole("radio", { name: /支付宝/ }).click();
      await dialog.getByTestId("recharge-submit").click();
      await dialog.getByTestId("recharge-qr").waitFor();
      expect(await inWindow(page, dialog.getByTestId("recharge-waiting")), `${language}: the waiting footer`).toBe(true);
      expect(await inWindow(page, close), `${language}: the close button`).toBe(true);
      await close.click();
      await poll(() => dialog.count()).toBe(0);
    }
  });

  it("cuts no sidebar label beside the support chat's count", LIMIT, async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/support/reply", { email: "demo@lanfan.example", body: "您好" });
    for (const language of LANGUAGES) {
      await start(language);
      await page.getByTestId("support-unread").waitFor();
      const cut = await page
        .getByTestId("sidebar")
        .locator("nav button span.truncate")
        .evaluateAll((labels) => labels.filter((label) => label.scrollWidth > label.clientWidth).map((label) => label.textContent));
      expect(cut, language).toEqual([]);
      // The count covers none of its entry's label.
      const entry = page.getByTestId("sidebar").locator("nav button", { has: page.getByTestId("support-unread") });
      const [badge, label] = [await page.getByTestId("support-unread").boundingBox(), await entry.locator("span.truncate").boundingBox()];
      expect(badge && label && badge.x + badge.width <= label.x, language).toBe(true);
    }
  });
});
