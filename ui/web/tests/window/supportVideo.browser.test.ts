// A staff video in the support chat, in the real program window under its shipped content
// security policy: the inline copy shows a still of its first frame, drawn in script, and plays
// muted in the list; the media viewer window plays it in the picture's proportions, its controls
// shown on the display only while the pointer is over the video; and the message menu window,
// opened by a right click on the message, hides when a click gives the main window the focus.
//
// blue-clip.webm is three seconds of 64 x 48 solid blue (#1e60dc) in VP8 at 10 frames a second,
// made once with GStreamer's videotestsrc, vp8enc and webmmux (what this machine's WebKit decodes).
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { operatorAdmin, REPO_ROOT } from "../harness/backend";
import { clickSidebarEntry, RECORD_EVENTS, SESSION_HOOK_LIMIT_MS, startProgramWindow, switchToWindowWith, waitInPage, windowOnScreen, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 60_000;
const DEMO = "demo@lanfan.example";
const CLIP = readFileSync(join(__dirname, "..", "browser", "fixtures", "blue-clip.webm"));
const MENU = "supportMenu=warm";
const MEDIA = "player=video";


// The colour in the middle of a picture at a data address, decoded by the page itself.
const MIDDLE_COLOUR = `
  const [src, done] = arguments;
  const image = new Image();
  image.onload = () => {
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const [r, g, b] = context.getImageData(image.naturalWidth >> 1, image.naturalHeight >> 1, 1, 1).data;
    done({ width: image.naturalWidth, height: image.naturalHeight, r, g, b });
  };
  image.onerror = () => done(null);
  image.src = src;`;

// Notes in the page when the pointer first moves over it.
const POINTER_TRACE = "window.__pointerSeen = false; window.addEventListener('pointermove', () => { window.__pointerSeen = true; }, { once: true });";

// The state of the video that `css` finds.
const videoState = (css: string) => `
  const v = document.querySelector(${JSON.stringify(css)});
  return v ? { ready: v.readyState, paused: v.paused, time: v.currentTime, muted: v.muted, error: v.error ? v.error.code : 0 } : null;`;

interface Colour {
  width: number;
  height: number;
  r: number;
  g: number;
  b: number;
}
interface VideoState {
  ready: number;
  paused: boolean;
  time: number;
  muted: boolean;
  error: number;
}

const blue = (c: Colour | null) => c !== null && c.b > 170 && c.r < 90 && c.g < 140;
// Playing: data for the next frames, not paused, and the clock moved.
const playing = (v: VideoState | null) => v !== null && v.error === 0 && v.ready >= 3 && !v.paused && v.time > 0;

describe("a staff video in the support chat, in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;
  let main: string;
  let windowId: string;
  let menu: string;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  const x = async (name: string, args: string[]) => {
    const result = await program.driver.run(name, args);
    if (result.code !== 0) throw new Error(`${name} ${args.join(" ")}: ${result.output}`);
    return result.output;
  };
  // A real click of the X pointer at a point of the main window's page.
  const pointerClick = (point: { x: number; y: number }, button: "1" | "3") =>
    x("xdotool", ["mousemove", "--window", windowId, String(Math.round(point.x)), String(Math.round(point.y)), "click", button]);
  const centreOf = async (css: string) => {
    const rect = await (await session.findElement(By.css(css))).getRect();
    return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  };
  // The program's windows that the X server shows.
  const mappedWindows = async () => (await x("xdotool", ["search", "--onlyvisible", "--class", "^corvane_desktop_automation$"])).trim().split("\n").sort().join(",");
  const seen = (event: string) =>
    session.executeScript<unknown[]>(`return (window.__seenEvents ?? []).filter((e) => e.event === ${JSON.stringify(event)}).map((e) => e.payload)`);

  const windowWith = (marker: string) => switchToWindowWith(session, marker, LIMIT_MS);

  beforeAll(async () => {
    // A window manager gives the focus to the window that a click lands in, as a desktop does.
    program = await startProgramWindow({ windowManager: true });
    session = program.session;
    main = await session.getWindowHandle();
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
    const found = await x("xdotool", ["search", "--sync", "--onlyvisible", "--class", "^corvane_desktop_automation$"]);
    windowId = found.trim().split("\n")[0]!;
    expect(windowId).toMatch(/^\d+$/);

    await operatorAdmin(program.operator, "POST", "/support/attachment", { email: DEMO, name: "片段.webm", data: CLIP.toString("base64"), contentType: "video/webm" });
    const language = (await session.executeScript("return document.documentElement.lang")) as Language;
    await clickSidebarEntry(session, translate("联系客服", language), LIMIT_MS);
    await waitFor<string>("return document.querySelector('[data-testid=support-page]')?.getAttribute('data-status') ?? ''", (s) => s === "已连接", "the chat connected");
    // The menu window's handle is taken while it is the only other window: once the viewer has
    // closed, a new one is being made hidden, and switching to a window whose page is still
    // loading waits for that load.
    menu = await windowWith(MENU);
    await session.switchTo().window(main);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("shows the video's first frame as its still and plays it muted in the list", { timeout: 3 * LIMIT_MS }, async () => {
    const poster = await waitFor<string>(
      `const holder = document.querySelector('[data-testid=inline-video]');
       const video = holder?.querySelector('video');
       return video ? video.getAttribute('poster') ?? 'no poster' : 'no video, ' + (holder?.getAttribute('data-state') ?? 'no message');`,
      (p) => p.startsWith("data:image/jpeg;base64,"),
      "the inline video's still",
    );
    const still = await session.executeAsyncScript<Colour | null>(MIDDLE_COLOUR, poster);
    expect(still, JSON.stringify(still)).toMatchObject({ width: 64, height: 48 });
    expect(blue(still), JSON.stringify(still)).toBe(true);

    const inline = await waitFor<VideoState | null>(videoState("[data-testid=inline-video] video"), playing, "the inline video playing");
    expect(inline?.muted).toBe(true);
    await waitFor<string>(
      "return document.querySelector('[data-testid=video-left]')?.textContent ?? ''",
      (text) => /^00:0[0-3]$/.test(text),
      "the time left over the inline video",
    );
  });

  it("plays the video in the media viewer window and closes that window when left", { timeout: 3 * LIMIT_MS }, async () => {
    await session.switchTo().window(main);
    await session.findElement(By.css("[data-testid=inline-video]")).click();
    const media = await windowWith(MEDIA);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the media window showed");
    await waitFor<VideoState | null>(videoState("video"), playing, "the video playing in the media window");
    await waitFor<string>("return getComputedStyle(document.querySelector('.support-video-frame')).opacity", (o) => o === "1", "the video's frame drawn");
    await waitFor<number>("return document.querySelectorAll('[role=alert]').length", (n) => n === 0, "no media error");

    // The frame takes the picture's proportions (64 x 48), which WebKit may learn only after the
    // video's metadata, so the controls span the picture and no black bars.
    await waitFor<number>(
      "const b = document.querySelector('.support-video-frame').getBoundingClientRect(); return b.width / b.height;",
      (ratio) => Math.abs(ratio - 4 / 3) < 0.02,
      "the frame in the video's proportions",
    );

    // The controls show while the X pointer is over the video and leave the picture alone
    // otherwise, on the display as in the page.
    const mediaWindow = (await mappedWindows()).split(",").find((id) => id !== windowId);
    expect(mediaWindow).toBeDefined();
    const controls = "const c = getComputedStyle(document.querySelector('.support-video-controls')); return c.visibility + ' ' + c.opacity;";
    // Whether the display shows the exit button's cross (white where its strokes meet).
    const crossShown = async () => {
      const at = await session.executeScript<{ x: number; y: number }>(
        "const b = document.querySelector('.support-video-exit').getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + b.height / 2 };",
      );
      const picture = await windowOnScreen(program.driver, mediaWindow!);
      lastPicture = picture.png;
      return picture.at(at.x, at.y).every((channel) => channel > 200);
    };
    let lastPicture: Buffer | undefined;
    // Pictures to look at, beside the chromium ones (build/screens).
    const keep = (name: string) => {
      const dir = join(REPO_ROOT, "build", "screens");
      mkdirSync(dir, { recursive: true });
      if (lastPicture) writeFileSync(join(dir, `${name}.png`), lastPicture);
    };
    const pointerTo = (left: number, top: number) => x("xdotool", ["mousemove", "--window", mediaWindow!, String(Math.round(left)), String(Math.round(top))]);
    await pointerTo(4, 4);
    await waitFor<string>(controls, (state) => state === "hidden 0", "the controls hidden with the pointer away");
    await session.wait(async () => !(await crossShown()), LIMIT_MS, "the display still shows the controls over the video");
    keep("support-video-window-controls-hidden");
    const video = await (await session.findElement(By.css("video"))).getRect();
    await pointerTo(video.x + video.width / 2, video.y + video.height / 2);
    await waitFor<string>(controls, (state) => state === "visible 1", "the controls shown with the pointer over the video");
    await session.wait(crossShown, LIMIT_MS, "the display never showed the controls");
    keep("support-video-window-controls-shown");
    await pointerTo(4, 4);
    await waitFor<string>(controls, (state) => state === "hidden 0", "the controls hidden again");

    await session.findElement(By.css("body")).sendKeys(Key.ESCAPE);
    await session.switchTo().window(main);
    await session.wait(async () => !(await session.getAllWindowHandles()).includes(media), LIMIT_MS, "the media window stayed open");
  });

  it("hides the message menu window when a click gives the main window the focus", { timeout: 5 * LIMIT_MS }, async () => {
    await session.switchTo().window(main);
    expect(await session.executeScript(RECORD_EVENTS)).toBe(true);
    const before = await mappedWindows();
    await pointerClick(await centreOf("[data-testid=support-message][data-sender=admin]"), "3");

    // The X server first: a script sent to a window's page that is hidden again is never answered.
    await session.wait(async () => (await mappedWindows()) !== before, LIMIT_MS, "the menu window never mapped");
    await session.switchTo().window(menu);
    await waitFor<string>("return document.visibilityState", (state) => state === "visible", "the menu window showed");
    await waitFor<boolean>("return document.hasFocus()", Boolean, "the menu window took the focus");
    const menuRect = await session.manage().window().getRect();

    // A point of the message list well away from the menu, which stands on top of the main window.
    await session.switchTo().window(main);
    const list = await (await session.findElement(By.css("[data-testid=support-message][data-sender=admin]"))).getRect();
    const away = { x: list.x + list.width - 24, y: list.y + list.height / 2 };
    const mainRect = await session.manage().window().getRect();
    const screenX = mainRect.x + away.x;
    expect(screenX < menuRect.x || screenX > menuRect.x + menuRect.width, `${JSON.stringify({ away, mainRect, menuRect })}`).toBe(true);
    // The pointer goes there first, and the click follows once the main page has seen it arrive:
    // on a loaded machine a click sent together with the move from the menu now and then reached
    // neither the window manager nor the page.
    await session.executeScript(POINTER_TRACE);
    await x("xdotool", ["mousemove", "--window", windowId, String(Math.round(away.x)), String(Math.round(away.y))]);
    await waitFor<boolean>("return window.__pointerSeen === true", Boolean, "the main page saw the pointer arrive");
    await pointerClick(away, "1");

    // Watched from the main window and the X server: a hidden window's page is not driven.
    await session.wait(async () => (await seen("support-menu-closed")).length > 0, LIMIT_MS, "the main window never heard the menu close");
    await session.wait(async () => (await mappedWindows()) === before, LIMIT_MS, "the menu window stayed mapped");
    expect(await seen("support-menu-result")).toEqual([]);
  });
});
