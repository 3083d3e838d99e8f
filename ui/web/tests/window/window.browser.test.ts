// The real program window under WebDriver: Debian's WebKitWebDriver starts the program's test
// build (corvane_desktop_automation, the only one that takes "--automation") on a virtual display
// with its own session bus, and the front end it embeds runs against its own backend. The shipped
// program refuses to be driven.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { builtProgram } from "../harness/backend";
import { recordEventsScript } from "../harness/chromium";
import { SESSION_HOOK_LIMIT_MS, SESSION_LIMIT_MS, startWindowDriver, type WindowDriver } from "../harness/window";

const seenEvents = () => (window as unknown as { __seenEvents?: unknown[] }).__seenEvents ?? [];

describe("the program's window under WebDriver", () => {
  let driver: WindowDriver;
  let session: WebDriver;

  beforeAll(async () => {
    driver = await startWindowDriver();
    session = await driver.session(builtProgram("app/corvane_desktop_automation"));
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await session?.quit().catch(() => undefined);
    await driver?.stop();
  });

  // Two waits of up to 30 s each on a loaded machine: more than the default limit of a test.
  it("shows the embedded front end, whose version row the backend's desktop_status answers", { timeout: 120_000 }, async () => {
    expect(await session.getCurrentUrl()).toMatch(/^corvane:\/\/localhost\//);
    const settings = await session.wait(until.elementLocated(By.css(
        ['设置', "Settings", "Настройки"].map((name) => `[data-testid=toolbar] button[aria-label="${name}"]`).join(", "),
      )), 30_000);
    await settings.click();
    const version = await session.wait(until.elementLocated(By.css("[data-testid=version]")), 30_000);
    await session.wait(async () => (await version.getText()) === "3.0.3", 30_000);
    expect(await session.executeScript("return window.__CORVANE__.label")).toBe("main");
  });

  it("hands a tray action to the page when the user clicks a tray item", async () => {
    expect(await session.executeScript(`return ${recordEventsScript()}`)).toBe(true);
    const clicked = await driver.run(builtProgram("app/corvane_tray_click"), ["仪表盘"]);
    expect(clicked.code, clicked.output).toBe(0);
    await session.wait(
      async () =>
        JSON.stringify(await session.executeScript(`return (${seenEvents.toString()})()`)).includes(
          '{"event":"corvane-tray-action","payload":"dashboard"}',
        ),
      15_000,
    );
  });
});

describe("the shipped program", () => {
  let driver: WindowDriver;

  // One driver per attempt: a driver holds one session request at a time.
  beforeEach(async () => {
    driver = await startWindowDriver();
  }, 60_000);

  afterEach(async () => {
    // Ends the driver with the program it started.
    await driver?.stop();
  });

  // Whether a session with the shipped program starts within the limit.
  const trySession = (args: string[]) =>
    Promise.race([
      driver.session(builtProgram("app/corvane_desktop"), args).then(
        async (session) => {
          await session.quit().catch(() => undefined);
          return "session started";
        },
        (error: unknown) => `refused: ${String(error)}`,
      ),
      new Promise<string>((resolve) => setTimeout(() => resolve("no session"), SESSION_LIMIT_MS)),
    ]);

  it("refuses the automation argument", async () => {
    const refused = await driver.run(builtProgram("app/corvane_desktop"), ["--automation"]);
    expect(refused.code).toBe(2);
    expect(refused.output).toContain("automation is not available in this build");
    expect(await trySession(["--automation"])).not.toBe("session started");
  }, SESSION_LIMIT_MS + 30_000);

  it("cannot be attached to through the driver's inspector setting when started plainly", async () => {
    expect(await trySession([])).not.toBe("session started");
  }, SESSION_LIMIT_MS + 30_000);
});
