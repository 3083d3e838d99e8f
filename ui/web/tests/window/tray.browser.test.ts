// The tray of the real program under WebDriver: each item, clicked through the tray host as a
// user would, does what its label says in the page, and the menu speaks the page's language.
import type { WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { translate } from "../../src/i18n/translate";
import { builtProgram } from "../harness/backend";
import { chooseLanguage as chooseLanguageIn, SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow, type WindowDriver } from "../harness/window";

const LIMIT_MS = 30_000;

describe("the tray of the program's window", () => {
  let program: ProgramWindow;
  let driver: WindowDriver;
  let session: WebDriver;

  beforeAll(async () => {
    program = await startProgramWindow();
    ({ driver, session } = program);
    // The page's own events, which some items send to the screens.
    await session.executeScript(`
      window.__trayPageEvents = [];
      for (const name of ["nolvi.routes-refresh", "corvane.check-update"])
        window.addEventListener(name, () => window.__trayPageEvents.push(name));
    `);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  const click = async (...labels: string[]) => {
    const clicked = await driver.run(builtProgram("app/corvane_tray_click"), labels);
    expect(clicked.code, clicked.output).toBe(0);
  };
  const pageIs = (key: string) =>
    waitInPage<string | null>(session, `return document.querySelector(".app")?.dataset.page ?? null`, (page) => page === key, `the page after the tray click, not ${key}`, LIMIT_MS);
  const chooseLanguage = (language: string) => chooseLanguageIn(session, language, LIMIT_MS);
  const toasts = () => session.executeScript<string[]>(`return [...document.querySelectorAll(".notice-toast")].map((node) => node.textContent)`);

  it("opens the pages its items name", async () => {
    await chooseLanguage("zh-CN");
    await click("代理", "代理设置");
    await pageIs("内置代理");
    await click("仪表盘");
    await pageIs("加速");
  }, 120_000);

  it("opens the line picker, refreshes the lines and switches the route mode", async () => {
    await click("代理", "代理设置");
    await pageIs("内置代理");
    await click("代理", "选择线路");
    await pageIs("加速");
    await waitInPage(session, `return document.querySelector(".app")?.dataset.linePicker`, (state) => state === "open", "the line picker", LIMIT_MS);

    await click("刷新线路");
    await waitInPage<string[]>(session, `return window.__trayPageEvents`, (seen) => seen.includes("nolvi.routes-refresh"), "the line refresh", LIMIT_MS);

    await click("规则模式", "全局代理");
    await waitInPage<string | null>(
      session,
      `return document.querySelector("[data-testid=route-mode]")?.getAttribute("aria-label") ?? null`,
      (label) => label?.includes("全局代理") === true,
      "the route mode in the toolbar",
      LIMIT_MS,
    );
    await click("规则模式", "规则模式");
  }, 120_000);

  it("turns the system proxy on from its item, which asks for a line first", async () => {
    await click("系统代理");
    await session.wait(async () => (await toasts()).includes("请选择可用线路"), LIMIT_MS);
  }, 120_000);

  it("speaks the page's language and still carries out its items", async () => {
    await chooseLanguage("en");
    await click("Proxy", "Proxy settings");
    await pageIs("内置代理");
    await click("Dashboard");
    await pageIs("加速");
    await click("TUN mode");
    const refused = translate("请选择可用线路", "en");
    await session.wait(async () => (await toasts()).includes(refused), LIMIT_MS);
  }, 180_000);

  // The page takes its events by waiting for them: the new page's waits take over from the one the
  // page held before it was loaded again.
  it("still carries out its items once the page has been loaded again, the second time too", async () => {
    await chooseLanguage("zh-CN");
    for (let round = 0; round < 2; round += 1) {
      await session.navigate().refresh();
      await pageIs("加速");
      await click("代理", "代理设置");
      await pageIs("内置代理");
      await click("仪表盘");
      await pageIs("加速");
    }
  }, 180_000);
});
