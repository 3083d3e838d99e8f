// The operator's support widget in the program's window under its own content security policy:
// the widget's page loads in its frame and reports its rectangle, its own button takes presses,
// and the frame over the whole window lets every press outside the widget through.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 60_000;
const FRAME = "iframe[title]";
const HIDDEN_CLIP = "inset(100% 0px 0px 100%)";

describe("the operator's support widget in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const clip = `const frame = document.querySelector('${FRAME}[src*="external-widget"]'); return frame ? getComputedStyle(frame).clipPath : null;`;
  const page = "return document.querySelector('.app')?.getAttribute('data-page') ?? ''";
  const sidebarButton = async (label: string) => {
    const text = translate(label, (await session.executeScript("return document.documentElement.lang")) as Language);
    return session.findElement(By.xpath(`//*[@data-testid='sidebar']//button[normalize-space(.)='${text}']`));
  };

  beforeAll(async () => {
    program = await startProgramWindow({ acceptInsecureCerts: true });
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("shows the widget where it says it is and leaves the rest of the window clickable", async () => {
    await operatorAdmin(program.operator, "POST", "/config", {
      settings: { support: { status: "online", external: { enabled: true, provider: "stand-in", key: "widget-key", extra: {} } } },
    });
    // The settings are read again whenever the window gains focus.
    await session.executeScript("window.dispatchEvent(new Event('focus'))");
    const src = await waitFor<string | null>(
      `return document.querySelector('${FRAME}[src*="external-widget"]')?.getAttribute('src') ?? null`,
      (value) => value !== null && value.startsWith(program.operator.origin),
      "the widget frame at the backend's origin",
    );
    expect(src).toBe(`${program.operator.origin}/api/client/support/external-widget?v=6`);
    // Only a widget that loaded under the policy and reached the page reports a rectangle.
    const closed = await waitFor<string | null>(clip, (value) => value !== null && value !== HIDDEN_CLIP, "the widget's rectangle");

    // A press on the sidebar, under the frame but outside the widget, reaches the sidebar.
    await (await sidebarButton("套餐")).click();
    await waitFor<string>(page, (value) => value === "套餐", "the plans page after a press on the sidebar");

    // A press on the widget's own button reaches the widget, whose panel opens and grows the clip.
    const frame = await session.findElement(By.css(`${FRAME}[src*="external-widget"]`));
    await session.switchTo().frame(frame);
    // The frame covers the whole window, so the launcher's place in it is its place in the window.
    const [x, y] = await session.executeScript<[number, number]>(
      "const box = document.getElementById('launcher').getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height / 2]",
    );
    await session.switchTo().defaultContent();
    // The page's toasts stand above everything, the widget included, until they time out.
    await waitFor<string>(`return document.elementFromPoint(${x}, ${y})?.tagName ?? ''`, (tag) => tag === "IFRAME", "the launcher uncovered");
    await session.switchTo().frame(frame);
    try {
      await (await session.findElement(By.css("#launcher"))).click();
      await session.wait(until.elementIsVisible(await session.findElement(By.css("#greeting"))), LIMIT_MS);
    } finally {
      await session.switchTo().defaultContent();
    }
    await waitFor<string | null>(clip, (value) => value !== null && value !== closed, "the clip around the open panel");

    // The home page's entry still answers with the panel open.
    await (await sidebarButton("加速")).click();
    await waitFor<string>(page, (value) => value === "加速", "the home page after a press on the sidebar");
  }, 4 * LIMIT_MS);
});
