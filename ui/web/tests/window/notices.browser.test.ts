// The notices in the real program window under the program's own content security policy: the
// support socket to the operator opens from the page, a notice the operator publishes arrives over
// it at the toolbar's bell, the bell opens the notices centre, and reading the notice there lowers
// the count.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 60_000;

describe("notices in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const bell = "return document.querySelector('[data-testid=notices-button]')?.getAttribute('aria-label') ?? ''";
  // The bell's label as the page shows it in its language.
  const bellSays = async (text: string) => {
    const language = (await session.executeScript("return document.documentElement.lang")) as Language;
    const wanted = translate(text, language);
    return waitFor<string>(bell, (label) => label === wanted, `the bell saying ${wanted}`);
  };
  const openSockets = async () => (await operatorAdmin<{ open: number }>(program.operator, "GET", "/support/sockets")).open;

  beforeAll(async () => {
    program = await startProgramWindow();
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("hears a published notice over the support socket and reads it in the notices centre", async () => {
    await bellSays("消息通知 · 3 条未读");
    // The sockets are the page's own connections to the operator (the notification hub's and the
    // support chat's), which the policy must admit.
    await expect.poll(openSockets, { timeout: LIMIT_MS, interval: 200 }).toBe(2);

    const id = await operatorAdmin<number>(program.operator, "POST", "/notices", { kind: "marketing", title: "冬季特惠", body: "全场 **八折**" });
    await bellSays("消息通知 · 4 条未读");

    await (await session.findElement(By.css("[data-testid=notices-button]"))).click();
    await (await session.wait(until.elementLocated(By.css("[data-testid=notices-category-marketing]")), LIMIT_MS)).click();
    await (await session.wait(until.elementLocated(By.css(`[data-notice-id='${id}']`)), LIMIT_MS)).click();
    await waitFor<string>(
      "return document.querySelector('.messages-reading strong')?.textContent ?? ''",
      (text) => text === "八折",
      "the notice's rich text",
    );
    await bellSays("消息通知 · 3 条未读");
  }, 5 * LIMIT_MS);
});
