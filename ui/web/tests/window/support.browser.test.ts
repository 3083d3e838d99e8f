// The support chat in the real program window under the program's own content security policy:
// the chat's socket opens, pictures sent by the staff (JPEG and PNG) show inline from their data
// addresses, and a text and a PDF attachment open in the preview dialog, the PDF drawn by pdf.js
// with its worker loaded from the page's own assets.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin } from "../harness/backend";
import { clickSidebarEntry, SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";
import { onePagePdf } from "../browser/fixtures/pdf";

const LIMIT_MS = 60_000;
const DEMO = "demo@lanfan.example";

describe("the support chat in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const click = (selector: string) => session.executeScript(`document.querySelector(${JSON.stringify(selector)}).click()`);
  const staffSends = (name: string, data: Buffer | string, contentType: string) =>
    operatorAdmin(program.operator, "POST", "/support/attachment", {
      email: DEMO,
      name,
      data: typeof data === "string" ? data : data.toString("base64"),
      contentType,
    });

  beforeAll(async () => {
    program = await startProgramWindow();
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("shows staff pictures inline and previews a text and a PDF under the shipped policy", async () => {
    // A picture the window's own canvas draws, so the test needs no image file.
    const jpeg = (await session.executeScript(
      "const c = document.createElement('canvas'); c.width = 6; c.height = 4; const x = c.getContext('2d'); x.fillStyle = '#1e60dc'; x.fillRect(0, 0, 6, 4); return c.toDataURL('image/jpeg', 0.9);",
    )) as string;
    await staffSends("照片.jpg", jpeg.slice(jpeg.indexOf(",") + 1), "image/jpeg");
    // A PNG, the kind a pasted screenshot is: every picture that may be sent may be looked at.
    const png = (await session.executeScript(
      "const c = document.createElement('canvas'); c.width = 8; c.height = 5; const x = c.getContext('2d'); x.fillStyle = '#dc601e'; x.fillRect(0, 0, 8, 5); return c.toDataURL('image/png');",
    )) as string;
    await staffSends("截图.png", png.slice(png.indexOf(",") + 1), "image/png");
    await staffSends("日志.txt", Buffer.from(Array.from({ length: 1000 }, (_, i) => `第 ${i + 1} 行`).join("\n")), "text/plain");
    await staffSends("账单.pdf", onePagePdf("Invoice 42"), "application/pdf");

    const language = (await session.executeScript("return document.documentElement.lang")) as Language;
    await clickSidebarEntry(session, translate("联系客服", language), LIMIT_MS);
    await waitFor<string>("return document.querySelector('[data-testid=support-page]')?.getAttribute('data-status') ?? ''", (s) => s === "已连接", "the chat connected");
    await waitFor<number>(
      "return document.querySelector('[data-testid=inline-image] img[alt=\"照片.jpg\"]')?.naturalWidth ?? 0",
      (width) => width === 6,
      "the staff picture drawn inline",
    );
    await waitFor<string>(
      `const holder = [...document.querySelectorAll('[data-testid=inline-image]')].find((h) => h.getAttribute('aria-label').endsWith('截图.png'));
       const image = holder?.querySelector('img');
       return image ? String(image.naturalWidth) : holder?.getAttribute('data-state') ?? 'no message';`,
      (width) => width === "8",
      "the staff PNG drawn inline",
    );

    const cards = "[data-testid=attachment-card]";
    await waitFor<number>(`return document.querySelectorAll('${cards}').length`, (n) => n >= 2, "the file cards");
    await session.executeScript(`[...document.querySelectorAll('${cards}')].find((c) => c.textContent.includes('日志.txt')).click()`);
    await waitFor<string>(
      "return document.querySelector('[data-testid=text-summary]')?.textContent ?? ''",
      (text) => /1,?000/.test(text) && text.includes("1–300"),
      "the text reader's first page",
    );
    await waitFor<string>("return document.querySelector('[data-testid=text-body]')?.textContent?.split('\\n')[0] ?? ''", (line) => line === "第 1 行", "the text itself");
    await session.actions().sendKeys("\uE00C").perform();
    await waitFor<number>("return document.querySelectorAll('[data-testid=support-preview]').length", (n) => n === 0, "the preview closed");

    await session.executeScript(`[...document.querySelectorAll('${cards}')].find((c) => c.textContent.includes('账单.pdf')).click()`);
    await waitFor<string>("return document.querySelector('[data-testid=pdf-page]')?.textContent ?? ''", (text) => text === "1 / 1", "the PDF opened");
    await waitFor<boolean>(
      `const c = document.querySelector('[data-testid=pdf-canvas]');
       if (!c || c.width === 0) return false;
       const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
       for (let i = 0; i < d.length; i += 4) if (d[i] < 128 && d[i + 3] > 0) return true;
       return false;`,
      (inked) => inked,
      "the PDF's page drawn",
    );
    await waitFor<number>("return document.querySelectorAll('[data-testid=pdf-error]').length", (n) => n === 0, "no PDF error");
    await click("[data-testid=support-preview] button");
  }, 5 * LIMIT_MS);
});
