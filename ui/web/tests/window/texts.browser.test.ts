// The help centre and the logs page in the real program window under WebDriver, signed in at an
// operator stand-in of its own: the operator's help articles (one of them the script fixture)
// open, search and stay inert in the shell's web view, and the logs page reads the program's own
// log.
import { By, Key, until, type WebDriver, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import {
  clickTrayItem,
  SESSION_HOOK_LIMIT_MS,
  startProgramWindow,
  switchToWindowWith,
  TRAY_DASHBOARD,
  waitInPage,
  type ProgramWindow,
} from "../harness/window";

const ARTICLES = [
  { id: "start", category: "新手入门", title: "如何开始使用", body: "1. 登录账号\n2. 选择线路\n\n| 步骤 | 说明 |\n|---|---|\n| 连接 | 点击加速 |" },
  {
    id: "xss",
    category: "安全",
    title: "脚本测试",
    body: [
      "<img src=x onerror=\"window.__xss='img'\">",
      "",
      "[javascript link](javascript:window.__xss='link')",
      "",
      "<script>window.__xss='script'</script>",
      "",
      '<iframe src="https://evil.invalid/"></iframe>',
    ].join("\n"),
  },
];

describe("help centre and logs page in the program window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  beforeAll(async () => {
    program = await startProgramWindow();
    session = program.session;
    // The articles come with the operator's configuration, which the page reads again at its start.
    await operatorAdmin(program.operator, "POST", "/config", { settings: { help_articles: ARTICLES } });
    // Written as the old page goes, so nothing it still does (its notification hub records the
    // desktop's permission as a preference) can write the record over again.
    await session.executeScript(
      `addEventListener("pagehide", () => localStorage.setItem("corvane.ui-preferences.v1",
         JSON.stringify({theme: "light", language: "zh-CN", languageSource: "manual", notifications: false})));
       location.reload();`,
    );
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  const click = async (element: WebElement) => {
    await session.wait(until.elementIsVisible(element), 10_000, "element visible");
    await element.click();
  };

  it("opens and searches stored articles and keeps the script fixture inert", async () => {
    const help = await session.wait(until.elementLocated(By.xpath("//aside[@data-testid='sidebar']//button[normalize-space(.)='帮助中心']")), 30_000);
    await click(help);
    await session.wait(until.elementLocated(By.css("[data-testid=help-centre]")), 10_000);
    const titles = async () =>
      (await session.executeScript("return Array.from(document.querySelectorAll('[data-article]'), (b) => b.textContent)")) as string[];
    // The stored articles show first; the operator's come with the configuration the page reads.
    await waitInPage<string[]>(
      session,
      "return Array.from(document.querySelectorAll('[data-article]'), (b) => b.textContent)",
      (shown) => JSON.stringify(shown) === JSON.stringify(["如何开始使用", "脚本测试"]),
      "the operator's articles",
      30_000,
    );

    const search = await session.findElement(By.css('input[aria-label="搜索帮助"]'));
    await search.sendKeys("选择线路");
    await session.wait(async () => JSON.stringify(await titles()) === JSON.stringify(["如何开始使用"]), 10_000, "search narrows the list");
    await click(await session.findElement(By.css('[data-article="start"]')));
    const sheet = await session.wait(until.elementLocated(By.css("[data-testid=help-article]")), 10_000);
    await session.wait(async () => (await sheet.findElements(By.css("table td"))).length === 2, 10_000, "article table");
    await session.actions().sendKeys("\uE00C").perform();
    await session.wait(async () => (await session.findElements(By.css("[data-testid=help-article]"))).length === 0, 10_000, "sheet closes");

    await search.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await session.wait(async () => (await titles()).length === 2, 10_000, "search cleared");
    await click(await session.findElement(By.css('[data-article="xss"]')));
    const fixture = await session.wait(until.elementLocated(By.css("[data-testid=help-article]")), 10_000);
    const link = await fixture.findElement(By.xpath(".//*[text()='javascript link']"));
    await link.click();
    await session.sleep(300);
    const found = (await session.executeScript(`
      const root = document.querySelector("[data-testid=help-article]");
      return {
        dangerous: root.querySelectorAll("script, iframe, object, embed, img").length,
        handlers: Array.from(root.querySelectorAll("*")).flatMap((e) => Array.from(e.attributes).filter((a) => a.name.startsWith("on") || /^\\s*javascript:/i.test(a.value)).map((a) => e.tagName + "." + a.name)),
        xss: window.__xss ?? null,
        url: location.href,
      };`)) as { dangerous: number; handlers: string[]; xss: unknown; url: string };
    expect(found).toMatchObject({ dangerous: 0, handlers: [], xss: null });
    expect(found.url).toMatch(/^corvane:\/\/localhost\//);
  });

  it("reads the program's kernel log on the logs page", async () => {
    await session.actions().sendKeys("\uE00C").perform();
    await click(await session.findElement(By.css("[data-testid=open-settings]")));
    await click(await session.wait(until.elementLocated(By.css('button[data-page="活动"]')), 10_000));
    await session.wait(until.elementLocated(By.css("[data-testid=logs-page]")), 10_000);
    // No kernel has run in this program; its log holds the client's own lines, among them the
    // update check it made at start.
    await waitInPage<string[]>(
      session,
      `return Array.from(document.querySelectorAll("[data-testid=log-entry]"), (entry) => entry.textContent)`,
      (entries) => entries.some((entry) => entry.includes("[updater] checking for updates ")),
      "the client's own lines on the logs page",
      10_000,
    );
    const errors = await session.executeScript<string[]>(`return Array.from(document.querySelectorAll('.notice-toast[data-kind="error"]'), (t) => t.textContent)`);
    expect(errors).toEqual([]);
  });

  // The message menu's window is made anew whenever the main window comes back from the tray; a
  // window that started with the record as it was must not store it over the user's later choice.
  it("keeps the language picked in the main window through another window's start and a reload", async () => {
    const main = await session.getWindowHandle();
    // The user goes back from the logs page to the settings and picks Russian there.
    await click(await session.findElement(By.css('button[aria-label="后退"]')));
    await click(await session.wait(until.elementLocated(By.css('button[data-page="应用语言"]')), 10_000));
    await click(await session.wait(until.elementLocated(By.css('[data-language="ru"]')), 10_000));
    await waitInPage<string>(session, "return document.documentElement.lang", (lang) => lang === "ru", "the page in Russian", 10_000);
    // The same choice as an earlier version stored it; a window that writes the record at all
    // writes it in today's form, which this window hears as a storage event.
    await session.executeScript(`
      localStorage.setItem("corvane.ui-preferences.v1", JSON.stringify({ theme: "light", language: "ru" }));
      window.__preferenceWrites = [];
      addEventListener("storage", (event) => {
        if (event.key === "corvane.ui-preferences.v1") window.__preferenceWrites.push(event.newValue);
      });`);
    const close = `button[aria-label="${translate("关闭窗口", "ru")}"]`;
    expect(await session.executeScript(`const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`, close)).toBe(true);
    await waitInPage<string>(session, "return document.visibilityState", (state) => state === "hidden", "the main window hidden", 30_000);
    await session.wait(async () => (await session.getAllWindowHandles()).length === 1, 30_000, "the menu window closed while hidden");
    const shown = await clickTrayItem(program.driver, TRAY_DASHBOARD);
    expect(shown.code, shown.output).toBe(0);
    await waitInPage<string>(session, "return document.visibilityState", (state) => state === "visible", "the main window shown again", 30_000);
    // The menu window made for the shown main window has started, in the language picked.
    await switchToWindowWith(session, "supportMenu=warm", 30_000);
    await waitInPage<string | null>(
      session,
      `return document.querySelector("[data-window=support-menu]") ? document.documentElement.lang : null`,
      (lang) => lang === "ru",
      "the new menu window's page in Russian",
      30_000,
    );
    await session.switchTo().window(main);
    expect(await session.executeScript("return window.__preferenceWrites")).toEqual([]);

    // The old page is marked, so that only the reloaded one answers.
    await session.executeScript("window.__beforeReload = true; location.reload(); return true;");
    const help = translate("帮助中心", "ru");
    const reloaded = await waitInPage<{ lang: string; help: boolean } | null>(
      session,
      `if (window.__beforeReload || !document.querySelector("aside[data-testid=sidebar]")) return null;
       return {
         lang: document.documentElement.lang,
         help: [...document.querySelectorAll("aside[data-testid=sidebar] button")].some((b) => b.textContent.trim() === ${JSON.stringify(help)}),
       };`,
      (page) => page !== null && page.help,
      "the reloaded page's help entry in Russian",
      30_000,
    );
    expect(reloaded?.lang).toBe("ru");
  });
});
