// The page's own controls in the real program window, under the program's own content security
// policy and with a window manager on the display: a chosen avatar picture, a drop-down menu of the
// toolbar (a drag region), and the instant tooltips of the toolbar's buttons. Pointer presses are
// real X events, as a user's are.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { By, Key, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 30_000;

// A PNG of `width` x `height` whose left half is red and right half blue.
function twoColourPng(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      rows.set(x < width / 2 ? [255, 0, 0] : [0, 0, 255], y * (width * 3 + 1) + 1 + x * 3);
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// The page's commands, recorded as the page sends them through its bridge.
const RECORD_COMMANDS = `
  if (!window.__sentCommands) {
    const sent = [];
    Object.defineProperty(window, "__sentCommands", { value: sent });
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      if (url.startsWith("ipc://localhost/")) sent.push(decodeURIComponent(url.slice("ipc://localhost/".length)));
      return original(input, init);
    };
  }
  return true;
`;

describe("the page's controls in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;
  let windowId = "";
  const folder = mkdtempSync(join(tmpdir(), "corvane-controls-"));

  const x = async (name: string, args: string[]) => {
    const result = await program.driver.run(name, args);
    if (result.code !== 0) throw new Error(`${name} ${args.join(" ")}: ${result.output}`);
    return result.output;
  };
  const position = async () => {
    const out = await x("xwininfo", ["-id", windowId]);
    return { x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(out)?.[1]), y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(out)?.[1]) };
  };
  // The centre of an element in the window's coordinates (the window has no frame of its own).
  const centre = async (css: string) => {
    const rect = await (await session.findElement(By.css(css))).getRect();
    return [String(Math.round(rect.x + rect.width / 2)), String(Math.round(rect.y + rect.height / 2))];
  };
  const pointAt = async (css: string) => x("xdotool", ["mousemove", "--window", windowId, ...(await centre(css))]);
  const evaluate = <T>(script: string, ...args: unknown[]) => session.executeScript(script, ...args) as Promise<T>;
  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) =>
    waitInPage<T>(session, script, done, what, LIMIT_MS);
  const TOOLTIP = "return document.querySelector('[role=tooltip]')?.textContent ?? null";
  const focusOn = async (css: string) =>
    expect(await evaluate<boolean>("const b = document.querySelector(arguments[0]); b?.focus(); return b !== null;", css)).toBe(true);
  const pageLanguage = async () => (await evaluate<string>("return document.documentElement.lang")) as Language;
  // A page of the sidebar, by its name as the page's language shows it.
  const openPage = async (page: string) => {
    const shown = translate(page, await pageLanguage());
    await (await session.findElement(By.xpath(`//*[@data-testid="sidebar"]//nav//button[normalize-space(.)="${shown}"]`))).click();
    await session.wait(until.elementLocated(By.css(`.app[data-page="${page}"]`)), LIMIT_MS);
  };

  beforeAll(async () => {
    program = await startProgramWindow({ windowManager: true });
    session = program.session;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
    const found = await x("xdotool", ["search", "--sync", "--onlyvisible", "--class", "^corvane_desktop_automation$"]);
    windowId = found.trim().split("\n")[0]!;
    expect(windowId).toMatch(/^\d+$/);
    expect(await evaluate(RECORD_COMMANDS)).toBe(true);
  }, SESSION_HOOK_LIMIT_MS);

  // Each test starts with no dialog or menu open, whatever the one before left.
  beforeEach(async () => {
    await waitFor<boolean>(
      `const open = document.querySelector('[role=dialog], [role=menu]') !== null;
       if (open) document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
       return open;`,
      (open) => !open,
      "a dialog or menu still open",
    );
  });

  afterAll(async () => {
    await program?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("sets a chosen PNG as the avatar under the program's policy", async () => {
    const picture = join(folder, "avatar.png");
    writeFileSync(picture, twoColourPng(64, 32));
    await (await session.findElement(By.css("[data-testid=profile-button]"))).click();
    await (await session.wait(until.elementLocated(By.css("[data-testid=profile-edit]")), LIMIT_MS)).click();
    const input = await session.wait(until.elementLocated(By.css("[data-testid=avatar-file]")), LIMIT_MS);
    await input.sendKeys(picture);
    // The dialog shows the centred square of the picture, red on the left and blue on the right.
    await waitFor<string>(
      "return document.querySelector('[data-testid=avatar-upload] img')?.getAttribute('src') ?? ''",
      (src) => src.startsWith("data:image/jpeg;base64,"),
      "the dialog's avatar",
    );
    const colours = await evaluate<number[][]>(`
      const image = document.querySelector('[data-testid=avatar-upload] img');
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const at = (x) => Array.from(context.getImageData(x, canvas.height / 2, 1, 1).data.slice(0, 3));
      return [[canvas.width, canvas.height], at(canvas.width / 4), at((canvas.width * 3) / 4)];
    `);
    expect(colours[0]).toEqual([192, 192]);
    const [red, blue] = [colours[1]!, colours[2]!];
    expect(red[0]).toBeGreaterThan(200);
    expect(red[2]).toBeLessThan(60);
    expect(blue[2]).toBeGreaterThan(200);
    expect(blue[0]).toBeLessThan(60);
    expect(await evaluate("return document.body.textContent")).not.toContain("请选择 JPG/PNG 图片（不超过 2 MB）");

    // Read before saving: the dialog may close before a read after the press gets to run.
    const chosen = await evaluate<string>("return document.querySelector('[data-testid=avatar-upload] img')?.getAttribute('src') ?? ''");
    await (await session.findElement(By.css("[data-testid=profile-save]"))).click();
    await waitFor<string>(
      "return document.querySelector('[data-testid=account-overview] img')?.getAttribute('src') ?? ''",
      (src) => src === chosen,
      "the account's avatar after saving",
    );
  });

  it("applies a toolbar menu entry without starting a window move", async () => {
    await openPage("帮助中心");
    const [name, lang] = (await pageLanguage()) === "en" ? ["Русский", "ru"] : ["English", "en"];
    await (await session.wait(until.elementLocated(By.css("[data-testid=language-menu]")), LIMIT_MS)).click();
    const entry = await session.wait(until.elementLocated(By.xpath(`//*[@role="menuitemcheckbox"][contains(normalize-space(.), "${name}")]`)), LIMIT_MS);
    const rect = await entry.getRect();
    const before = await position();
    const commandsBefore = (await evaluate<string[]>("return window.__sentCommands.slice()")).length;
    // A real click on the entry. A move started by the press would take the release away from
    // the page, and the entry would never be chosen.
    await x("xdotool", [
      "mousemove", "--window", windowId, String(Math.round(rect.x + rect.width / 2)), String(Math.round(rect.y + rect.height / 2)),
      "mousedown", "1", "mouseup", "1",
    ]);
    await waitFor<string>("return document.documentElement.lang", (shown) => shown === lang, "the chosen language");
    // The pointer moves on as a user's does; the window stays where it is.
    await x("xdotool", ["mousemove_relative", "--sync", "--", "90", "60"]);
    const sent = (await evaluate<string[]>("return window.__sentCommands.slice()")).slice(commandsBefore);
    expect(sent).not.toContain("shell.window.start_dragging");
    expect(await position()).toEqual(before);

    // The toolbar itself still moves the window: pressed, dragged and released as a user does.
    // The window manager takes the pointer for the move a moment after the press, so each step
    // waits for what it causes; a release before the move began would leave the pointer held.
    await pointAt("[data-testid=toolbar-gap]");
    const [gapX, gapY] = (await centre("[data-testid=toolbar-gap]")).map(Number) as [number, number];
    const start = await position();
    await x("xdotool", ["mousedown", "1"]);
    await waitFor<string[]>("return window.__sentCommands.slice()", (all) => all.slice(commandsBefore).includes("shell.window.start_dragging"), "the toolbar's drag");
    let step = 0;
    await session.wait(async () => {
      step += 1;
      const offset = 20 + (step % 2) * 4;
      await x("xdotool", ["mousemove", String(start.x + gapX + offset), String(start.y + gapY + offset)]);
      const now = await position();
      return now.x !== start.x || now.y !== start.y;
    }, LIMIT_MS, "the window following the pointer");
    await x("xdotool", ["mouseup", "1"]);
    // The move has ended once the page sees the pointer again.
    await evaluate("window.__pointerSeen = 0; window.addEventListener('pointermove', () => { window.__pointerSeen += 1; });");
    await session.wait(async () => {
      step += 1;
      await x("xdotool", ["mousemove", "--window", windowId, String(gapX + (step % 2) * 4), String(gapY + 40)]);
      return (await evaluate<number>("return window.__pointerSeen")) > 0;
    }, LIMIT_MS, "the page seeing the pointer after the move");
  });

  it("leaves no tooltip over a dialog for the focus the dialog gives its close button", async () => {
    await openPage("加速");
    await pointAt("[data-testid=notices-button]");
    await (await session.findElement(By.css("[data-testid=notices-button]"))).click();
    await waitFor<boolean>("return document.querySelector('[data-testid=notices-dialog]') !== null", Boolean, "the notices dialog");
    // The dialog gives the focus to its close button as it opens.
    const close = translate("关闭消息", await pageLanguage());
    await waitFor<string | null>("return document.activeElement?.getAttribute('aria-label') ?? null", (label) => label === close, "the close button's focus");
    await evaluate("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
    expect(await evaluate<string | null>(TOOLTIP)).toBeNull();
    await (await session.findElement(By.css("body"))).sendKeys(Key.ESCAPE);
  });

  it("takes a tooltip away with its button and gives it the button's new label", async () => {
    const language = await pageLanguage();
    await openPage("加速");
    // The theme button, hovered and then pressed from the keyboard: its label changes under the
    // pointer, and so does the tooltip.
    const theme = ["切换暗黑模式", "切换白天模式"]
      .map((text) => `[data-testid=toolbar] button[aria-label="${translate(text, language)}"]`)
      .join(", ");
    const label = async () => (await session.findElement(By.css(theme))).getAttribute("aria-label");
    const was = await label();
    // The focus is on the button before the pointer comes (the focus leaving another control
    // takes any tooltip away), and the key is pressed where the focus is (an element's own
    // sendKeys would press the pointer on it first, which takes the tooltip away too).
    await focusOn(theme);
    await pointAt(theme);
    await waitFor<string | null>(TOOLTIP, (text) => text === was, "the theme tooltip");
    await session.actions().sendKeys(Key.ENTER).perform();
    await session.wait(async () => (await label()) !== was, LIMIT_MS);
    const now = await label();
    await waitFor<string | null>(TOOLTIP, (text) => text === now, "the theme tooltip's new text");

    const settings = translate("设置", language);
    // The settings button, hovered and pressed: the page it leaves for has no toolbar.
    await focusOn("[data-testid=open-settings]");
    await pointAt("[data-testid=open-settings]");
    await waitFor<string | null>(TOOLTIP, (text) => text === settings, "the settings tooltip");
    await session.actions().sendKeys(Key.ENTER).perform();
    await session.wait(until.elementLocated(By.css('.app[data-page="设置"]')), LIMIT_MS);
    await waitFor<string | null>(TOOLTIP, (text) => text !== settings, "the settings tooltip after its button went");
  });
});
