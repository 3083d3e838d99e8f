// The balance recharge in the real program window under the program's own content security
// policy: the toolbar's wallet and the account overview's "充值" open the dialog, the checkout's
// QR code is drawn, and the operator stand-in's credit brings the success view and the new
// balance.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 60_000;

describe("the balance recharge in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  const evaluate = <T>(script: string, ...args: unknown[]) => session.executeScript(script, ...args) as Promise<T>;
  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) =>
    waitInPage<T>(session, script, done, what, LIMIT_MS);
  // A text as the page shows it in its language.
  const shown = async (text: string) => translate(text, (await evaluate<string>("return document.documentElement.lang")) as Language);
  const click = async (css: string) => (await session.wait(until.elementLocated(By.css(css)), LIMIT_MS)).click();
  const closeDialog = () =>
    waitFor<boolean>(
      `const open = document.querySelector('[role=dialog]') !== null;
       if (open) document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
       return open;`,
      (open) => !open,
      "the dialog still open",
    );

  beforeAll(async () => {
    program = await startProgramWindow();
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("tops up from the wallet with a QR code and shows the credited balance", async () => {
    const before = await waitFor<string>("return document.querySelector('[data-testid=wallet-balance]')?.innerText ?? ''", (text) => /\d/.test(text), "the balance");
    await click("[data-testid=wallet]");
    // The line's two parts are two rows of the table.
    const limits = (await shown("最低 10 元")) + (await shown(" · 最高 1,000 元"));
    await waitFor<string>("return document.querySelector('[data-testid=recharge-limits]')?.textContent ?? ''", (text) => text === limits, "the recharge limits");
    const amount = await session.findElement(By.css("#recharge-amount"));
    await amount.sendKeys("50");
    await (await session.findElement(By.xpath("//*[@data-testid='recharge-dialog']//button[@role='radio'][contains(., '支付宝')]"))).click();
    await click("[data-testid=recharge-submit]");
    // The picture is a data address, which the program's policy must admit.
    await waitFor<number>(
      "const img = document.querySelector('[data-testid=recharge-qr]'); return img && img.complete ? img.naturalWidth : 0",
      (width) => width === 220,
      "the QR code picture",
    );
    const tradeNo = await evaluate<string>(
      "return [...document.querySelectorAll('[data-testid=recharge-dialog] .font-mono')].map((n) => n.textContent).join('')",
    );
    expect(tradeNo).toMatch(/^\w+$/);

    await operatorAdmin(program.operator, "POST", "/orders/pay", { trade_no: tradeNo, opening: true });
    // The dialog follows the order on its own timer.
    const credited = await shown("充值已到账，账户余额已更新。");
    await waitFor<string>("return document.querySelector('[data-testid=paid-dialog]')?.textContent ?? ''", (text) => text.includes(credited), "the success view");
    await (await session.findElement(By.xpath(`//button[normalize-space(.)='${await shown("完成")}']`))).click();
    const after = await waitFor<string>(
      "return document.querySelector('[data-testid=wallet-balance]')?.innerText ?? ''",
      (text) => text !== before,
      "the balance after the credit",
    );
    const cents = (text: string) => Math.round(Number(text.replace(/[^\d.]/g, "")) * 100);
    expect(cents(after) - cents(before)).toBe(5000);
  }, 4 * LIMIT_MS);

  it("opens an https payment page in a window of its own and closes it once credited", async () => {
    await closeDialog();
    await click("[data-testid=wallet]");
    await session.wait(until.elementLocated(By.css("[data-testid=recharge-dialog] [role=radio]")), LIMIT_MS);
    await (await session.findElement(By.css("#recharge-amount"))).sendKeys("20");
    await (await session.findElement(By.xpath("//*[@data-testid='recharge-dialog']//button[@role='radio'][contains(., '微信')]"))).click();
    // The window of the support chat's message menu stands beside the main window from the start.
    await session.wait(async () => (await session.getAllWindowHandles()).length === 2, LIMIT_MS, "the message menu window");
    await click("[data-testid=recharge-submit]");
    await session.wait(async () => (await session.getAllWindowHandles()).length === 3, LIMIT_MS, "the payment window");
    const tradeNo = await waitFor<string>(
      "return [...document.querySelectorAll('[data-testid=recharge-dialog] .font-mono')].map((n) => n.textContent).join('')",
      (text) => /^\w+$/.test(text),
      "the trade number",
    );
    // The program does not trust the stand-in's test authority for pages, so the window stays
    // blank here; what it may show and reach is the shell's own test.

    await operatorAdmin(program.operator, "POST", "/orders/pay", { trade_no: tradeNo, opening: true });
    const credited = await shown("充值已到账，账户余额已更新。");
    await waitFor<string>("return document.querySelector('[data-testid=paid-dialog]')?.textContent ?? ''", (text) => text.includes(credited), "the success view");
    await session.wait(async () => (await session.getAllWindowHandles()).length === 2, LIMIT_MS, "the payment window still open");
  }, 4 * LIMIT_MS);

  it("opens the recharge dialog from the account overview", async () => {
    await closeDialog();
    await click("[data-testid=profile-button]");
    await click("[data-testid=balance-recharge]");
    await waitFor<boolean>("return document.querySelector('[data-testid=recharge-dialog] #recharge-amount') !== null", (shown) => shown, "the recharge dialog");
  });
});
