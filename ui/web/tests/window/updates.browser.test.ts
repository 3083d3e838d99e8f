// The update offer in the program's real window. While nobody is signed in the root page changes
// its layout under the update dialog at every start (the full window until the account screen has
// started, then the sign-in screen alone), and the operator's answer to the check comes late: the
// offer is there at every one of ten starts of the program, from one check each. Once put off, the version stays
// announced in the sidebar, as the "NEW" button and the version's label, the second time too and
// in every language, as painted in the window.
import { PNG } from "pngjs";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import { clickTrayItem, SESSION_HOOK_LIMIT_MS, signInThroughScreen, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 30_000;
const RELEASE_PATH = "/api/client/updates/windows/x86_64/3.0.3";
const OFFER_TITLE = "发现新版本 v3.0.4";
const VERSION_LABEL = "发现新版本 3.0.4，点击更新";
const STARTS = 10;

describe("the update offer in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  beforeAll(async () => {
    program = await startProgramWindow({ signIn: false });
    session = program.session;
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  const releaseChecks = async () =>
    (await operatorAdmin<{ path: string }[]>(program.operator, "GET", "/requests")).filter((entry) => entry.path === RELEASE_PATH).length;
  // The page speaks the system's language until the user chooses one.
  const pageLanguage = () => session.executeScript<Language>("return document.documentElement.lang");
  const offerShown = (what = "the offer's dialog") =>
    waitInPage<{ lang: Language; titles: string[] }>(
      session,
      `return { lang: document.documentElement.lang, titles: [...document.querySelectorAll("[role=dialog] h2")].map((heading) => heading.textContent) }`,
      ({ lang, titles }) => titles.includes(translate(OFFER_TITLE, lang)),
      what,
      LIMIT_MS,
    );
  const clickIn = async (css: string) => (await session.wait(until.elementLocated(By.css(css)), LIMIT_MS)).click();
  const postpone = async () => {
    const later = translate("稍后再说", await pageLanguage());
    await session.wait(until.elementLocated(By.xpath(`//div[@role="dialog"]//button[normalize-space()="${later}"]`)), LIMIT_MS).click();
    await waitInPage<number>(session, `return document.querySelectorAll("[role=dialog]").length`, (open) => open === 0, "the offer put off", LIMIT_MS);
  };

  // Quits as a user does, from the tray (which speaks the page's language or the brand's), and
  // starts the program again on the same installation.
  const restart = async () => {
    const quit = await clickTrayItem(program.driver, [["退出 岚帆加速器"], ["Quit 岚帆加速器"], ["Выйти из 岚帆加速器"], ["Quit Lanfan Accelerator"]]);
    expect(quit.code, quit.output).toBe(0);
    session = await program.restart();
  };

  it(
    `offers the release at every one of ${STARTS} starts while nobody is signed in`,
    async () => {
      // The first program's own check at start, which found nothing, is behind it.
      await expect.poll(releaseChecks, { timeout: LIMIT_MS }).toBe(1);
      await operatorAdmin(program.operator, "POST", "/release", { release: { version: "3.0.4", signature: "signed", force: false, notes: "修复已知问题。" } });
      // The answer comes after the sign-in screen has taken the window's place.
      await operatorAdmin(program.operator, "POST", "/faults", { method: "GET", path: RELEASE_PATH, delayMs: 1500 });
      for (let start = 1; start <= STARTS; start += 1) {
        const before = await releaseChecks();
        await restart();
        await offerShown(`start ${start}: the offer`);
        // The sign-in screen stands around it: the layout changed while the check ran.
        expect(await session.findElements(By.css(".app-auth")), `start ${start}`).toHaveLength(1);
        expect(await releaseChecks(), `start ${start}`).toBe(before + 1);
      }
      await postpone();
    },
    STARTS * 3 * LIMIT_MS,
  );

  // The NEW button and the version's label in the sidebar, and the badge's own colour in the
  // window's pixels where the page places it.
  const sidebarAnnounces = async (language: Language) => {
    const label = translate(VERSION_LABEL, language);
    const labels = await waitInPage<string[]>(
      session,
      `return [...document.querySelectorAll("[data-testid=sidebar] button[aria-label]")].map((button) => button.getAttribute("aria-label"))`,
      (all) => all.filter((text) => text === label).length === 2,
      `the sidebar's announcement in ${language}`,
      LIMIT_MS,
    );
    expect(labels.filter((text) => text === label)).toHaveLength(2);
    const badge = await session.findElement(By.css("[data-testid=update-new]"));
    expect(await badge.getText()).toBe(translate("NEW", language));
    expect(await badge.isDisplayed()).toBe(true);
    // Two frames after the last change the window shows it.
    const placed = await session.executeAsyncScript<{ x: number; y: number; width: number; height: number; ratio: number; colour: string }>(`
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const badge = document.querySelector("[data-testid=update-new]");
        const box = badge.getBoundingClientRect();
        done({ x: box.x, y: box.y, width: box.width, height: box.height, ratio: window.devicePixelRatio, colour: getComputedStyle(badge).backgroundColor });
      }));
    `);
    const shot = PNG.sync.read(Buffer.from(await session.takeScreenshot(), "base64"));
    const pixel = (x: number, y: number) => {
      const at = (Math.round(y * placed.ratio) * shot.width + Math.round(x * placed.ratio)) * 4;
      return [shot.data[at]!, shot.data[at + 1]!, shot.data[at + 2]!];
    };
    const expected = (placed.colour.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map(Number);
    expect(expected).toHaveLength(3);
    // Inside the badge, left of its text, the badge's colour; just outside it, the sidebar's.
    const inside = pixel(placed.x + 2, placed.y + placed.height / 2);
    const outside = pixel(placed.x - 3, placed.y + placed.height / 2);
    for (let channel = 0; channel < 3; channel += 1) expect(Math.abs(inside[channel]! - expected[channel]!)).toBeLessThanOrEqual(8);
    expect(inside.some((value, channel) => Math.abs(value - outside[channel]!) > 24)).toBe(true);
  };

  const chooseLanguage = async (language: Language) => {
    await clickIn(["设置", "Settings", "Настройки"].map((name) => `[data-testid=toolbar] button[aria-label="${name}"]`).join(", "));
    await clickIn(`button[data-page="应用语言"]`);
    await clickIn(`[data-language="${language}"]`);
    await waitInPage(session, "return document.documentElement.lang", (lang) => lang === language, `the language ${language}`, LIMIT_MS);
    await clickIn(`[data-testid=sidebar] nav button`);
  };

  it(
    "keeps announcing the put-off version in the sidebar, the second time and in every language",
    async () => {
      await signInThroughScreen(session);
      await chooseLanguage("zh-CN");
      await sidebarAnnounces("zh-CN");
      // The announcement brings the offer back; put off again, it stays announced.
      await clickIn("[data-testid=update-new]");
      await offerShown();
      await postpone();
      await sidebarAnnounces("zh-CN");
      for (const language of ["en", "ru", "zh-CN"] as const) {
        await chooseLanguage(language);
        await sidebarAnnounces(language);
      }
    },
    12 * LIMIT_MS,
  );
});
