// The advanced pages in the real program window under WebDriver: the MTU edited and saved through
// the program's own backend, and the routing rules page reading the rule source from it.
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
  const textOf = async (css: string) => (await find(css)).getText();

  it("edits the MTU, saves it and shows it on the overview", async () => {
    await (await find("[data-testid=open-settings]")).click();
    await (await find('button[data-page="高级配置"]')).click();
    await (await find('[data-advanced-page="高级配置"] button[data-page="MTU"]')).click();
    const input = await find("[data-testid=mtu-input]");
    await session.wait(async () => (await input.getAttribute("value")) === "9000", 30_000);
    await input.click();
    await input.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, "1420");
    expect(await input.getAttribute("value")).toBe("1420");
    await (await find("[data-testid=advanced-save]")).click();
    expect(await textOf(".notice-toast")).toBe("Saved. Takes effect after reconnecting.");

    await (await find('button[aria-label="Back"]')).click();
    const value = await find('button[data-page="MTU"] [data-testid=overview-value]');
    await session.wait(async () => (await value.getText()) === "1420", 30_000);
  });

  it("shows the routing rules page with the backend's answer, in English", async () => {
    await (await find('[data-advanced-page="高级配置"] button[data-page="规则"]')).click();
    // Signed out, the backend has no policy: its text comes back through the translation.
    const error = await find("[data-testid=rule-source-error]");
    expect(await error.getText()).toBe("The connection policy is not loaded yet. Try again later.");
    expect(await (await find("[data-testid=rule-list]")).getText()).toBe("No custom rules");
  });
});
