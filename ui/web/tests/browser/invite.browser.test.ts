// Invitations, signed-in devices and the operator's support widget in chromium against the real
// backend and the operator stand-in: a new code's link on the clipboard, commission moved into
// the balance, another device signed out, and the widget only while the operator turns it on.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, signInDemo, startTestBridge, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 200 });

describe("invitations, devices and the support widget against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  const sidebar = () => opened.page.getByTestId("sidebar");
  const toastTexts = () => opened.page.locator(".notice-toast").allTextContents();
  const balance = async () => (await backend.bridge.call<{ balance: number }>("account_request", { action: "me", payload: { fresh: true } })).balance;

  it("creates an invitation code and puts its link on the clipboard", async () => {
    const { page } = opened;
    await sidebar().getByRole("button", { name: "邀请" }).click();
    const codes = page.locator(".invite-code code");
    await poll(() => codes.count()).toBe(2);
    await page.getByTestId("generate-code").click();
    await poll(() => codes.count()).toBe(3);
    await poll(toastTexts).toContain("邀请码已生成");

    const code = (await codes.nth(2).textContent())!;
    await page.locator(".invite-code", { hasText: code }).getByRole("button", { name: "复制邀请链接" }).click();
    await poll(() => backend.bridge.call("test.clipboard")).toBe(`${backend.operator.origin}/#/register?code=${encodeURIComponent(code)}`);
    await poll(toastTexts).toContain("邀请链接已复制");
  });

  it("moves the available commission into the balance", async () => {
    const { page } = opened;
    await sidebar().getByRole("button", { name: "邀请" }).click();
    await poll(() => page.getByTestId("commission-available").textContent()).toBe("¥12.80");
    const before = await balance();

    await page.getByTestId("open-transfer").click();
    const dialog = page.getByTestId("transfer-dialog");
    await dialog.locator("#commission-amount").fill("12.81");
    await dialog.getByTestId("confirm-transfer").click();
    await poll(() => dialog.getByTestId("transfer-error").textContent()).toBe("请输入可用佣金范围内的金额，最多两位小数");
    await dialog.getByRole("button", { name: "全部转入" }).click();
    await dialog.getByTestId("confirm-transfer").click();

    await poll(() => dialog.count()).toBe(0);
    await poll(() => page.getByTestId("commission-available").textContent()).toBe("¥0.00");
    expect(await balance()).toBe(before + 1280);
    expect(await page.getByTestId("open-transfer").isDisabled()).toBe(true);
  });

  it("lists the devices and signs another one out, which learns it at its next request", async () => {
    const { page } = opened;
    const other = await startTestBridge(backend.operator);
    try {
      await signInDemo(other);
      const { device_id: id } = await other.call<{ device_id: number }>("account_request", { action: "device-heartbeat", payload: {} });

      await page.getByRole("button", { name: "设置", exact: true }).click();
      await page.getByRole("button", { name: "设备管理" }).click();
      const row = page.locator(`.device-compact-row[data-device-id="${id}"]`);
      await poll(() => row.count()).toBe(1);
      await poll(() => page.locator(".device-compact-row").count()).toBeGreaterThan(1);
      // The client reports itself to the operator as a Windows client, whatever it runs on.
      expect(await row.getByRole("img", { name: "Windows" }).count()).toBe(1);
      // The row the operator names as this client's own is marked; the other client's is not.
      const own = page.locator(".device-compact-row.is-current");
      await poll(() => own.count()).toBe(1);
      expect(await own.getAttribute("data-device-id")).not.toBe(String(id));
      expect(await own.locator(".device-current").textContent()).toBe("本机");
      expect(await row.locator(".device-current").count()).toBe(0);

      await row.getByRole("button", { name: "撤销登录" }).click();
      await page.getByTestId("confirm-revoke").click();
      await poll(() => row.count()).toBe(0);

      await expect(other.call("account_request", { action: "me", payload: { fresh: true } })).rejects.toContain("设备已下线，请重新登录");
      // This device is still signed in.
      expect(await balance()).toBeTypeOf("number");
    } finally {
      await other.stop();
    }
  });

  it("lays the operator's widget over the window only while the operator turns it on", async () => {
    const { page } = opened;
    const support = (enabled: boolean) =>
      operatorAdmin(backend.operator, "POST", "/config", {
        settings: { support: { status: "online", nickname: "岚帆客服", external: { enabled, provider: "stand-in", key: "widget-key", extra: {} } } },
      });
    const frame = page.locator('iframe[title="第三方客服聊天"]');
    // The settings are read again whenever the window gains focus.
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
    expect(await frame.count()).toBe(0);
    await poll(() => sidebar().getByRole("button", { name: "联系客服" }).count()).toBe(1);

    await support(true);
    await focus();
    await poll(() => frame.count()).toBe(1);
    // The frame follows the origin the backend uses, once the backend has named it.
    await poll(() => frame.getAttribute("src")).toBe(`${backend.operator.origin}/api/client/support/external-widget?v=6`);
    expect(await sidebar().getByRole("button", { name: "联系客服" }).count()).toBe(0);
    // What shows of the frame: the window over it, as large as the rectangle the widget reports.
    const shown = () =>
      frame.evaluate((element) => {
        const box = element.parentElement!.getBoundingClientRect();
        return box.width * box.height;
      });
    await poll(shown).toBeGreaterThan(0);
    const closed = await shown();

    // The widget's own button opens its panel, and the part shown grows with it.
    const widget = page.frameLocator('iframe[title="第三方客服聊天"]');
    await widget.getByRole("button", { name: "客服" }).click();
    await poll(() => widget.locator("#greeting").isVisible()).toBe(true);
    await poll(shown).toBeGreaterThan(closed);
    // Everything outside the widget still takes presses.
    await sidebar().getByRole("button", { name: "套餐" }).click();
    await poll(() => page.locator(".app").getAttribute("data-page")).toBe("套餐");

    await support(false);
    await focus();
    await poll(() => frame.count()).toBe(0);
    await poll(() => sidebar().getByRole("button", { name: "联系客服" }).count()).toBe(1);
  });
});
