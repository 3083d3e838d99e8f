// The operator's support widget in the program's window under its own content security policy,
// judged by what the display shows: the widget's launcher is drawn in the corner where it says it
// is, a real press there opens its panel, and presses anywhere else reach the page. The page's
// toasts keep clear of it, and turning it off brings the sidebar's support entry back.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin, REPO_ROOT } from "../harness/backend";
import { mainWindowId, SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, windowOnScreen, type ProgramWindow, type ScreenPicture } from "../harness/window";

const LIMIT_MS = 60_000;
const FRAME = 'iframe[src*="external-widget"]';
// The stand-in widget's launcher is #2563eb.
const LAUNCHER: [number, number, number] = [37, 99, 235];

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const near = (colour: [number, number, number], wanted: [number, number, number], tolerance = 12) =>
  colour.every((value, i) => Math.abs(value - wanted[i]!) <= tolerance);
const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
// How many of a box's pixels differ between two pictures (the light theme's white panel on its
// near-white page differs by about ten in each channel).
const changedShare = (before: ScreenPicture, after: ScreenPicture, box: Box) => {
  let changed = 0;
  let all = 0;
  for (let y = Math.ceil(box.top); y < box.bottom; y += 2)
    for (let x = Math.ceil(box.left); x < box.right; x += 2) {
      all += 1;
      if (!near(before.at(x, y), after.at(x, y), 4)) changed += 1;
    }
  return all === 0 ? 0 : changed / all;
};

describe("the operator's support widget in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;
  let windowId: string;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const page = "return document.querySelector('.app')?.getAttribute('data-page') ?? ''";
  const screen = () => windowOnScreen(program.driver, windowId);
  // Pictures to look at, beside the chromium ones (build/screens).
  const keep = (picture: ScreenPicture, name: string) => {
    const dir = join(REPO_ROOT, "build", "screens");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.png`), picture.png);
  };
  // Waits until the display shows what `done` looks for and keeps that picture as `name`; a wait
  // that runs out keeps the last picture instead, as `name`-failed.
  const screenUntil = async (done: (picture: ScreenPicture) => boolean, what: string, name: string) => {
    let last: ScreenPicture | undefined;
    await session.wait(async () => done((last = await screen())), LIMIT_MS).catch(() => {
      if (last) keep(last, `${name}-failed`);
      throw new Error(`the display never showed ${what}`);
    });
    keep(last!, name);
    return last!;
  };
  // A press of the X pointer at a point of the window's page, as a user's.
  const press = async (x: number, y: number) => {
    const result = await program.driver.run("xdotool", ["mousemove", "--window", windowId, String(Math.round(x)), String(Math.round(y)), "click", "1"]);
    if (result.code !== 0) throw new Error(`xdotool: ${result.output}`);
  };
  const sidebarButton = async (label: string) => {
    const text = translate(label, (await session.executeScript("return document.documentElement.lang")) as Language);
    // The entry's label is a text of its own beside the icon, which may carry the unread count.
    return session.findElements(By.xpath(`//*[@data-testid='sidebar']//button[span[normalize-space(.)='${text}']]`));
  };
  const centreOfSidebarButton = async (label: string) => {
    const [button] = await sidebarButton(label);
    if (!button) throw new Error(`no sidebar button ${label}`);
    const rect = await button.getRect();
    return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  };
  // A box of the widget's page, in the window's coordinates: the frame's page lies over the whole window.
  const inWidget = async (css: string): Promise<Box> => {
    await session.switchTo().frame(await session.findElement(By.css(FRAME)));
    try {
      return await session.executeScript<Box>(`const b = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };`);
    } finally {
      await session.switchTo().defaultContent();
    }
  };

  beforeAll(async () => {
    program = await startProgramWindow({ acceptInsecureCerts: true });
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
    windowId = await mainWindowId(program.driver);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("draws the widget where it says it is, opens it with a real press and lets other presses through", { timeout: 6 * LIMIT_MS }, async () => {
    // The window as it is without the widget, once the sign-in's toast has gone.
    await waitFor<number>("return document.querySelectorAll('.notice-toast').length", (n) => n === 0, "the toasts gone");
    const plain = await screen();
    expect((await sidebarButton("联系客服")).length).toBe(1);
    await operatorAdmin(program.operator, "POST", "/config", {
      settings: { support: { status: "online", external: { enabled: true, provider: "stand-in", key: "widget-key", extra: {} } } },
    });
    // The settings are read again whenever the window gains focus.
    await session.executeScript("window.dispatchEvent(new Event('focus'))");
    const src = await waitFor<string | null>(
      `return document.querySelector('${FRAME}')?.getAttribute('src') ?? null`,
      (value) => value !== null && value.startsWith(program.operator.origin),
      "the widget frame at the backend's origin",
    );
    expect(src).toBe(`${program.operator.origin}/api/client/support/external-widget?v=6`);
    // The widget stands for the support page, whose entry leaves the sidebar.
    await session.wait(async () => (await sidebarButton("联系客服")).length === 0, LIMIT_MS, "the sidebar kept its support entry");

    // The launcher, where the widget's page lays it out, is drawn there on the display.
    const launcher = await inWidget("#launcher");
    const middle = { x: (launcher.left + launcher.right) / 2, y: (launcher.top + launcher.bottom) / 2 };
    const shown = await screenUntil((picture) => near(picture.at(middle.x, middle.y), LAUNCHER), "the widget's launcher", "support-widget-window-closed");
    // Nothing of the content beside it changed colour: the frame is transparent outside the
    // widget. (The sidebar lost its support entry, and the display's notification daemon shows the
    // notices at the top.)
    const content = await session.executeScript<number>("return document.querySelector('[data-testid=sidebar]').getBoundingClientRect().right");
    const beside = { left: content + 8, top: shown.height / 2, right: launcher.left - 8, bottom: shown.height };
    expect(changedShare(plain, shown, beside)).toBeLessThan(0.01);

    // A real press on the launcher opens the widget's panel, on the display too.
    await press(middle.x, middle.y);
    await session.switchTo().frame(await session.findElement(By.css(FRAME)));
    try {
      await session.wait(until.elementIsVisible(await session.findElement(By.css("#greeting"))), LIMIT_MS);
    } finally {
      await session.switchTo().defaultContent();
    }
    const panel = await inWidget("#panel");
    await screenUntil((picture) => changedShare(shown, picture, panel) > 0.3, "the widget's open panel", "support-widget-window-open");

    // A real press on the sidebar, outside the widget, reaches the sidebar.
    const plans = await centreOfSidebarButton("套餐");
    await press(plans.x, plans.y);
    await waitFor<string>(page, (value) => value === "套餐", "the plans page after a press on the sidebar");

    // A toast of the page stands clear of the widget and its panel.
    await operatorAdmin(program.operator, "POST", "/faults", { path: "/api/client/commerce/orders", status: 500, body: { error: { message: "订单服务维护中" } }, times: 1 });
    await (await session.findElement(By.css("[data-testid=open-orders]"))).click();
    const toast = await waitFor<Box | null>(
      "const t = document.querySelector('.notice-toast[data-kind=error]'); if (!t) return null; const b = t.getBoundingClientRect(); return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };",
      (box) => box !== null,
      "the orders' failure toast",
    );
    const widget = await inWidget("#widget");
    expect(overlaps(toast!, widget), JSON.stringify({ toast, widget })).toBe(false);
    keep(await screen(), "support-widget-window-toast");

    // Turned off, the frame goes and the sidebar's support entry is back and answers.
    await operatorAdmin(program.operator, "POST", "/config", { settings: { support: { status: "online", external: { enabled: false } } } });
    await session.executeScript("window.dispatchEvent(new Event('focus'))");
    await waitFor<number>(`return document.querySelectorAll('${FRAME}').length`, (n) => n === 0, "the frame taken away");
    await session.wait(async () => (await sidebarButton("联系客服")).length === 1, LIMIT_MS, "the sidebar's support entry never came back");
    const support = await centreOfSidebarButton("联系客服");
    await press(support.x, support.y);
    await waitFor<string>(page, (value) => value === "联系客服", "the support page after a press on its entry");
  });
});
