// The support chat's two extra windows in the real program under its shipped content security
// policy: the message menu window is made hidden ahead of use by the main window and reused, shows
// for a request and hides again; the media viewer shows a picture and closes its window when left;
// and neither window may call what its permissions do not grant. While the main window is in the
// tray the menu window is closed (it was never shown) and it is made again when the main window
// comes back.
import { readdirSync, readFileSync } from "node:fs";
import { By, Key, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import {
  clickTrayItem,
  RECORD_EVENTS,
  SESSION_HOOK_LIMIT_MS,
  startProgramWindow,
  switchToWindowWith,
  TRAY_DASHBOARD,
  waitInPage,
  type ProgramWindow,
} from "../harness/window";

const LIMIT_MS = 60_000;
const CLICK = `const b = document.querySelector(arguments[0]); if (b) b.click(); return b !== null;`;
const MENU = "support-player-menu-cached";
const MEDIA = "support-player-prepared";
// A 2 x 1 PNG: the viewer's frame takes the picture's proportions once it has loaded.
const PICTURE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwQZGBgAAOz+A/3Y6B0AAAAASUVORK5CYII=";

// WebKit's web content processes started by the program (they are its children).
function webProcessesUnder(pid: number): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid && comm.startsWith("WebKitWebProces")) found.push(Number(entry));
    } catch {
      // the process ended while the list was read
    }
  }
  return found;
}


// A shell command from the current page, as the page's bridge sends it: resolves with the status
// and the answer's text.
const SHELL_CALL = `
  const [command, args, done] = arguments;
  fetch("ipc://localhost/" + encodeURIComponent(command), { method: "POST", body: JSON.stringify(args), cache: "no-store" })
    .then(async (response) => done({ status: response.status, text: await response.text() }))
    .catch((error) => done({ status: 0, text: String(error) }));`;

interface Answer {
  status: number;
  text: string;
}

describe("the support chat's windows in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;
  let main: string;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const call = (command: string, args: object) => session.executeAsyncScript<Answer>(SHELL_CALL, command, args);
  const seen = (event: string) => waitFor<unknown[]>(`return (window.__seenEvents ?? []).filter((e) => e.event === ${JSON.stringify(event)}).map((e) => e.payload)`, (list) => list.length > 0, `the main window never heard ${event}`);

  const windowWith = (marker: string) => switchToWindowWith(session, marker, LIMIT_MS);

  beforeAll(async () => {
    program = await startProgramWindow();
    session = program.session;
    main = await session.getWindowHandle();
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("closes the menu window, never shown, while the main window is hidden and makes it again when it shows", { timeout: 180_000 }, async () => {
    await windowWith("supportMenu=warm");
    await session.switchTo().window(main);
    const windows = async () => JSON.parse((await call("shell.window.get_all_windows", {})).text) as string[];
    // The page's own close button sends the window to the tray (a click that does not wait for
    // the hidden window to paint again).
    const close = ["关闭窗口", "Close window", "Закрыть окно"].map((label) => `[role=group] button[aria-label="${label}"]`).join(", ");
    expect(await session.executeScript(`const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`, close)).toBe(true);
    await waitFor<string>("return document.visibilityState", (state) => state === "hidden", "the main window never hid");
    await session.wait(async () => !(await windows()).includes(MENU), LIMIT_MS, "the menu window stayed while the main window was hidden");

    const clicked = await clickTrayItem(program.driver, TRAY_DASHBOARD);
    expect(clicked.code, clicked.output).toBe(0);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the main window never showed again");
    await session.wait(async () => (await windows()).includes(MENU), LIMIT_MS, "the menu window was not made again");
    await windowWith("supportMenu=warm");
    await waitFor<boolean>(`return document.querySelector("[data-window=support-menu]") !== null`, Boolean, "the new menu window's page never started");
    await session.switchTo().window(main);
    // The menu window's end is not an event the later tests look for.
    await session.executeScript("if (window.__seenEvents) window.__seenEvents.length = 0; return true;");
  });

  it("makes the message menu hidden ahead, shows it for a request and hides it after a choice", { timeout: 180_000 }, async () => {
    const menu = await windowWith("supportMenu=warm");
    await waitFor<boolean>(
      `return document.documentElement.classList.contains("support-overlay-document") && document.querySelector("[data-window=support-menu]") !== null`,
      Boolean,
      "the menu window's page never started",
    );
    expect(await session.executeScript("return document.visibilityState")).toBe("hidden");

    await session.switchTo().window(main);
    expect(await session.executeScript(RECORD_EVENTS)).toBe(true);
    expect((await call("shell.window.set_position", { label: MENU, x: 40, y: 30 })).status).toBe(200);
    const request = { x: 8, y: 8, selected: "🔥", actions: [{ id: "reply", label: "回复", icon: "reply" }, { id: "copy", label: "复制", icon: "copy" }] };
    expect((await call("shell.event.emit_to", { target: MENU, event: "support-menu-open", payload: request })).status).toBe(200);

    await session.switchTo().window(menu);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the menu window never showed");
    expect(await session.findElements(By.css(".support-message-actions [role=menuitem]"))).toHaveLength(2);
    expect(await session.findElement(By.xpath("//*[contains(@class,'support-reaction-picker')]//button[normalize-space(.)='🔥']")).getAttribute("aria-pressed")).toBe("true");
    // The menu pops in, its rows scaled up to full size: a click placed while they grow lands where
    // the neighbouring button ends up. A user picks once it stands still.
    await waitFor<boolean>(
      `return document.getAnimations().every((animation) => animation.playState !== "running")`,
      Boolean,
      "the menu's pop-in never ended",
    );
    await session.findElement(By.xpath("//*[contains(@class,'support-reaction-picker')]//button[normalize-space(.)='👍']")).click();
    await waitFor<string>("return document.visibilityState", (state) => state === "hidden", "the menu window stayed shown");

    await session.switchTo().window(main);
    expect(await seen("support-menu-result")).toEqual([{ emoji: "👍" }]);
    await seen("support-menu-closed");
    // Hidden, not closed: the same window serves the next request.
    expect((await session.getAllWindowHandles()).length).toBe(2);

    expect((await call("shell.event.emit_to", { target: MENU, event: "support-menu-open", payload: request })).status).toBe(200);
    await session.switchTo().window(menu);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the menu window did not show a second time");
    await session.findElement(By.css("body")).sendKeys(Key.ESCAPE);
    await waitFor<string>("return document.visibilityState", (state) => state === "hidden", "Escape left the menu shown");
  });

  it("speaks in the menu window the language the main window changes to", { timeout: 180_000 }, async () => {
    const menu = await windowWith("supportMenu=warm");
    await waitFor<boolean>(`return document.querySelector("[data-window=support-menu]") !== null`, Boolean, "the menu window's page never started");
    await session.switchTo().window(main);
    const before = (await session.executeScript("return document.documentElement.lang")) as Language;
    const after: Language = before === "ru" ? "zh-CN" : "ru";
    // The user picks the language on the settings page of the main window.
    expect(await session.executeScript(CLICK, "[data-testid=open-settings]")).toBe(true);
    await waitFor<boolean>(`return document.querySelector('button[data-page="应用语言"]') !== null`, Boolean, "the settings page");
    expect(await session.executeScript(CLICK, 'button[data-page="应用语言"]')).toBe(true);
    await waitFor<boolean>(`return document.querySelector('[data-language="${after}"]') !== null`, Boolean, "the language page");
    expect(await session.executeScript(CLICK, `[data-language="${after}"]`)).toBe(true);
    await waitFor<string>("return document.documentElement.lang", (lang) => lang === after, "the main window's language");

    // The menu window, made before the change, shows the next message's menu in the new language.
    const request = { x: 8, y: 8, selected: null, actions: [{ id: "reply", label: "回复", icon: "reply" }, { id: "copy", label: "复制", icon: "copy" }] };
    expect((await call("shell.event.emit_to", { target: MENU, event: "support-menu-open", payload: request })).status).toBe(200);
    await session.switchTo().window(menu);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the menu window never showed");
    const items = await waitFor<string[]>(
      `return [...document.querySelectorAll(".support-message-actions [role=menuitem]")].map((item) => item.textContent)`,
      (texts) => texts.length === 2,
      "the menu's actions",
    );
    expect(items).toEqual([translate("回复", after), translate("复制", after)]);
    expect(await session.executeScript("return document.documentElement.lang")).toBe(after);
    await session.findElement(By.css("body")).sendKeys(Key.ESCAPE);
    await waitFor<string>("return document.visibilityState", (state) => state === "hidden", "Escape left the menu shown");

    // Back to the language the window had, for the tests after this one.
    await session.switchTo().window(main);
    expect(await session.executeScript(CLICK, `[data-language="${before}"]`)).toBe(true);
    await waitFor<string>("return document.documentElement.lang", (lang) => lang === before, "the main window's language back");
    await session.switchTo().window(menu);
    await waitFor<string>("return document.documentElement.lang", (lang) => lang === before, "the menu window's language back");
    await session.switchTo().window(main);
  });

  it("serves the menu window from the main window's web process", { timeout: 120_000 }, async () => {
    await windowWith("supportMenu=warm");
    await waitFor<boolean>(`return document.querySelector("[data-window=support-menu]") !== null`, Boolean, "the menu window's page never started");
    const pid = program.driver.programPid();
    expect(pid).toBeDefined();
    // Both pages run, so every web process they need exists: one for the two of them.
    expect(webProcessesUnder(pid!)).toHaveLength(1);
  });

  it("grants a support window its own few shell commands and nothing more", { timeout: 120_000 }, async () => {
    await windowWith("supportMenu=warm");
    const refused = await call("shell.webview.create_webview_window", { label: "support-player-extra", url: "index.html", title: "x", width: 100, height: 100, center: false });
    expect(refused.status).not.toBe(200);
    expect(refused.text).toContain("webview.create_webview_window");
    for (const command of ["shell.window.minimize", "shell.window.set_position", "shell.window.set_always_on_top"]) {
      const answer = await call(command, { x: 1, y: 1 });
      expect(answer.status, command).not.toBe(200);
      expect(answer.text, command).toContain("not allowed");
    }
    expect((await call("shell.window.hide", {})).status).toBe(200);
    expect((await call("shell.event.emit_to", { target: "main", event: "support-permission-probe", payload: 1 })).status).toBe(200);
    await session.switchTo().window(main);
    expect(await session.executeScript(RECORD_EVENTS)).toBe(true);
    // The main window's own set does not hold hiding itself.
    const hide = await call("shell.window.hide", {});
    expect(hide.status).not.toBe(200);
  });

  it("shows a picture in the media window under the shipped policy and closes the window when left", { timeout: 180_000 }, async () => {
    await session.switchTo().window(main);
    expect(await session.executeScript(RECORD_EVENTS)).toBe(true);
    const monitor = (await session.executeAsyncScript<Answer>(SHELL_CALL, "shell.window.current_monitor", {})).text;
    const { size, scaleFactor } = JSON.parse(monitor) as { size: { width: number; height: number }; scaleFactor: number };
    const made = await call("shell.webview.create_webview_window", {
      label: MEDIA,
      url: "index.html?player=video&warm=1",
      title: "媒体预览",
      x: 0,
      y: 0,
      width: size.width / scaleFactor,
      height: size.height / scaleFactor,
      center: false,
      visible: false,
      focus: false,
      decorations: false,
      resizable: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      transparent: true,
      backgroundColor: "#00000000",
    });
    expect(made, made.text).toMatchObject({ status: 200 });
    await seen("support-overlay-ready");
    const media = await windowWith("player=video&warm=1");
    expect(await session.executeScript("return document.visibilityState")).toBe("hidden");

    await session.switchTo().window(main);
    const open = { kind: "image", attachment: "a1", name: "picture.png", src: PICTURE, origin: { left: 10, top: 10, width: 40, height: 20 } };
    expect((await call("shell.event.emit_to", { target: MEDIA, event: "support-overlay-open", payload: open })).status).toBe(200);

    await session.switchTo().window(media);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the media window never showed");
    await waitFor<number>(
      `const image = document.querySelector('img[alt="picture.png"]'); return image && image.complete ? image.naturalWidth : 0`,
      (width) => width === 2,
      "the picture never loaded under the page's policy",
    );
    expect(await session.executeScript("return getComputedStyle(document.body).backgroundColor")).toBe("rgba(0, 0, 0, 0)");
    await session.findElement(By.css("body")).sendKeys(Key.ESCAPE);

    await session.switchTo().window(main);
    expect(await seen("shell.window.destroyed")).toContainEqual({ label: MEDIA });
    await session.wait(async () => (await session.getAllWindowHandles()).length === 2, LIMIT_MS, "the media window stayed open");
  });
});
