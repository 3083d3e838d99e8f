// The real program window under WebDriver: Debian's WebKitWebDriver attaches to the program's test
// build (corvane_desktop_automation, the only one that takes "--automation") on a virtual display
// with its own session bus, and the front end it embeds runs against its own backend. The shipped
// program refuses to be driven.
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { builtProgram, DEMO_ACCOUNT, operatorAdmin, type OperatorStandIn } from "../harness/backend";
import { recordEventsScript } from "../harness/chromium";
import {
  clickTrayItem,
  SESSION_HOOK_LIMIT_MS,
  SESSION_LIMIT_MS,
  signInThroughScreen,
  startProgramWindow,
  startWindowDriver,
  TRAY_DASHBOARD,
  type ProgramWindow,
  type WindowDriver,
} from "../harness/window";

const seenEvents = () => (window as unknown as { __seenEvents?: unknown[] }).__seenEvents ?? [];

const toastTexts = (session: WebDriver) =>
  session.executeScript<string[]>(`return [...document.querySelectorAll(".notice-toast")].map((node) => node.textContent)`);

describe("the program's window under WebDriver", () => {
  let program: ProgramWindow;
  let driver: WindowDriver;
  let session: WebDriver;
  let operator: OperatorStandIn;

  // The program talks to an operator stand-in of its own; signed out, the window holds only the
  // sign-in screen, so the first test signs in through it.
  beforeAll(async () => {
    program = await startProgramWindow({ signIn: false });
    ({ driver, session, operator } = program);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("signs in through the sign-in screen", async () => {
    await signInThroughScreen(session);
    expect(await session.findElements(By.css(".app-auth"))).toHaveLength(0);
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
    const clicked = await clickTrayItem(driver, TRAY_DASHBOARD);
    expect(clicked.code, clicked.output).toBe(0);
    await session.wait(
      async () =>
        JSON.stringify(await session.executeScript(`return (${seenEvents.toString()})()`)).includes(
          '{"event":"corvane-tray-action","payload":"dashboard"}',
        ),
      15_000,
    );
  });

  it("signs out with the sign-in text once the operator revokes the device", async () => {
    await operatorAdmin(operator, "POST", "/sessions/revoke", { email: DEMO_ACCOUNT.email, mode: "header" });
    await session.executeScript(`window.dispatchEvent(new CustomEvent("corvane.account-refresh"))`);
    await session.wait(until.elementLocated(By.css(".app-auth")), 30_000);
    // The window's language follows the display's locale.
    const signedOut = ["设备已下线，请重新登录", "The device was signed out. Sign in again.", "Устройство отключено. Войдите снова."];
    await session.wait(async () => (await toastTexts(session)).some((text) => signedOut.includes(text)), 15_000);
  });
});

describe("the shipped program", () => {
  let driver: WindowDriver;

  // A window driver of its own for each test.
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
    expect(await trySession(["--automation"])).toContain("automation is not available in this build");
  }, SESSION_LIMIT_MS + 30_000);

  it("cannot be attached to through the driver's inspector setting when started plainly", async () => {
    // The program is given the driver's inspector setting and runs, but opens no server.
    expect(await trySession([])).toContain("opened no inspector server");
  }, SESSION_LIMIT_MS + 30_000);
});

// The settings flow once more in the real window: start at login writes the XDG autostart entry
// of the window's own configuration folder, and the chosen language and theme are still there
// after the program was quit from the tray and started again. In this file, not a file of its
// own, because window sessions of two files at once collide in the drivers.
const settingsButton = By.css(
  ["设置", "Settings", "Настройки"].map((name) => `[data-testid=toolbar] button[aria-label="${name}"]`).join(", "),
);

describe("settings in the program's window", () => {
  let program: ProgramWindow;
  let driver: WindowDriver;

  // Signed in with "keep me signed in", so the start after the quit opens the shell again.
  beforeAll(async () => {
    program = await startProgramWindow();
    driver = program.driver;
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  const autostartEntries = () => {
    const dir = join(driver.env.XDG_CONFIG_HOME!, "autostart");
    return existsSync(dir) ? readdirSync(dir).filter((name) => name.endsWith(".desktop")) : [];
  };
  const openSettings = async (current: WebDriver) => {
    await (await current.wait(until.elementLocated(settingsButton), 30_000)).click();
    await current.wait(until.elementLocated(By.css("[data-testid=version]")), 30_000);
  };
  const attribute = (current: WebDriver, css: string, name: string) =>
    current.executeScript<string | null>(`return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null`, css, name);
  const click = (current: WebDriver, css: string) =>
    current.executeScript(`const element = document.querySelector(arguments[0]); element.click(); return true`, css);
  const waitFor = (current: WebDriver, check: () => Promise<boolean>, what: string) =>
    current.wait(async () => {
      try {
        return await check();
      } catch {
        return false;
      }
    }, 20_000, what);

  it("toggles the autostart entry, and keeps language and theme across a restart", async () => {
    const current = program.session;
    await openSettings(current);

    const autostart = "[data-testid=autostart]";
    await waitFor(current, async () => (await attribute(current, autostart, "data-disabled")) === null, "start at login read");
    expect(await attribute(current, autostart, "aria-checked")).toBe("false");
    expect(autostartEntries()).toEqual([]);
    await click(current, autostart);
    await waitFor(current, async () => (await attribute(current, autostart, "aria-checked")) === "true", "start at login on");
    expect(autostartEntries()).toHaveLength(1);
    await click(current, autostart);
    await waitFor(current, async () => (await attribute(current, autostart, "aria-checked")) === "false", "start at login off");
    expect(autostartEntries()).toEqual([]);

    await click(current, `[role=radio][data-value="dark"]`);
    await waitFor(current, async () => (await current.executeScript("return document.documentElement.dataset.theme")) === "dark", "dark theme");
    await click(current, `button[data-page="应用语言"]`);
    await current.wait(until.elementLocated(By.css(`[data-language="en"]`)), 10_000);
    await click(current, `[data-language="en"]`);
    await waitFor(current, async () => (await current.executeScript("return document.documentElement.lang")) === "en", "English");

    // Quit as a user does, from the tray, so the program ends its own way; the tray may already
    // speak the chosen language.
    let quit = { code: null as number | null, output: "" };
    for (const label of ["退出 岚帆加速器", "Quit 岚帆加速器", "Quit Lanfan Accelerator"]) {
      quit = await driver.run(builtProgram("app/corvane_tray_click"), [label]);
      if (quit.code === 0) break;
    }
    expect(quit.code, quit.output).toBe(0);
    const again = await program.restart();
    await again.wait(until.elementLocated(settingsButton), 30_000);
    expect(await again.executeScript("return document.documentElement.lang")).toBe("en");
    expect(await again.executeScript("return document.documentElement.dataset.theme")).toBe("dark");
    await openSettings(again);
    expect(await again.findElement(By.css(`button[data-page="应用语言"]`)).getText()).toContain("English");
  }, 180_000);
});
