// The advanced pages in the real program window under WebDriver, against the program's own
// backend and an operator stand-in of its own, signed in as the demo account: a save reaches the
// backend, which checks it against the account's connection policy and stores it.
import { By, Key, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, type ProgramWindow } from "../harness/window";

describe("advanced pages in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  beforeAll(async () => {
    // English, whatever the machine's locale: the texts below are the English ones.
    program = await startProgramWindow({ env: { LANG: "en_US.UTF-8", LANGUAGE: "en" } });
    session = program.session;
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  const find = (css: string) => session.wait(until.elementLocated(By.css(css)), 30_000);
  const text = (css: string) => session.executeScript<string>(`return document.querySelector(arguments[0])?.textContent ?? ""`, css);
  const toasts = (kind: "success" | "error") =>
    session.executeScript<string[]>(`return Array.from(document.querySelectorAll('.notice-toast[data-kind="' + arguments[0] + '"]'), (t) => t.textContent)`, kind);

  it("edits the MTU, saves it through the backend and shows the stored value", async () => {
    await (await find("[data-testid=open-settings]")).click();
    await (await find('button[data-page="高级配置"]')).click();
    await (await find('[data-advanced-page="高级配置"] button[data-page="MTU"]')).click();
    const input = await find("[data-testid=mtu-input]");
    await session.wait(async () => (await input.getAttribute("value")) === "9000", 30_000);
    await input.click();
    await input.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, "1420");
    expect(await input.getAttribute("value")).toBe("1420");
    await (await find("[data-testid=advanced-save]")).click();
    await session.wait(async () => (await toasts("success")).some((shown) => shown.includes("Saved. Takes effect after reconnecting.")), 30_000);
    expect(await toasts("error")).toEqual([]);

    await (await find('button[aria-label="Back"]')).click();
    await find('button[data-page="MTU"] [data-testid=overview-value]');
    await session.wait(async () => (await text('button[data-page="MTU"] [data-testid=overview-value]')) === "1420", 30_000);
  });

  it("shows the routing rules page with the account's rule source, in English", async () => {
    await (await find('[data-advanced-page="高级配置"] button[data-page="规则"]')).click();
    // The backend's rule source state opens the choice (the stand-in's policy allows a change),
    // and the rules are the client's own.
    const client = await find('[data-testid=rule-source] [role=radio][data-value="client"]');
    await session.wait(async () => await client.isEnabled(), 30_000);
    expect(await session.executeScript(`return document.querySelector("[data-testid=rule-source]").getAttribute("data-source")`)).toBe("client");
    expect(await session.findElements(By.css("[data-testid=rule-source-error]"))).toHaveLength(0);
    expect(await text("[data-testid=rule-list]")).toBe("No custom rules");
  });
});
