// The advanced pages in the real program window under WebDriver, against the program's own
// backend. Nobody signs in there (the program's operator origin is a build setting), so the
// backend holds no connection policy and refuses to save: the page shows its answer, translated,
// and keeps what is stored.
import { By, Key, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { builtProgram } from "../harness/backend";
import { startWindowDriver, type WindowDriver } from "../harness/window";

describe("advanced pages in the program's window", () => {
  let driver: WindowDriver;
  let session: WebDriver;

  beforeAll(async () => {
    // English, whatever the machine's locale: the texts below are the English ones.
    driver = await startWindowDriver({ LANG: "en_US.UTF-8", LANGUAGE: "en" });
    session = await driver.session(builtProgram("app/corvane_desktop_automation"));
  }, 120_000);

  afterAll(async () => {
    await session?.quit().catch(() => undefined);
    await driver?.stop();
  });

  const find = (css: string) => session.wait(until.elementLocated(By.css(css)), 30_000);

  it("edits the MTU, sends it to the backend and shows the backend's answer", async () => {
    await (await find("[data-testid=open-settings]")).click();
    await (await find('button[data-page="高级配置"]')).click();
    await (await find('[data-advanced-page="高级配置"] button[data-page="MTU"]')).click();
    const input = await find("[data-testid=mtu-input]");
    await session.wait(async () => (await input.getAttribute("value")) === "9000", 30_000);
    await input.click();
    await input.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, "1420");
    expect(await input.getAttribute("value")).toBe("1420");
    await (await find("[data-testid=advanced-save]")).click();
    const toast = await find('.notice-toast[data-kind="error"]');
    expect(await toast.getText()).toBe("The connection policy is not loaded yet. Try again later.");

    await (await find('button[aria-label="Back"]')).click();
    await find('button[data-page="MTU"] [data-testid=overview-value]');
    const shown = () => session.executeScript<string>(`return document.querySelector('button[data-page="MTU"] [data-testid=overview-value]')?.textContent ?? ""`);
    await session.wait(async () => (await shown()) === "9000", 30_000);
  });

  it("shows the routing rules page with the backend's answer, in English", async () => {
    await (await find('[data-advanced-page="高级配置"] button[data-page="规则"]')).click();
    // Signed out, the backend has no policy: its text comes back through the translation.
    const error = await find("[data-testid=rule-source-error]");
    expect(await error.getText()).toBe("The connection policy is not loaded yet. Try again later.");
    expect(await (await find("[data-testid=rule-list]")).getText()).toBe("No custom rules");
  });
});
