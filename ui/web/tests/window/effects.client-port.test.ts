// The connected home page's drawings in the program's real window, under its shipped content
// security policy: the lazily loaded drawing modules and the bolt picture they analyse load
// without a policy violation or a page error, and each drawing either has a canvas (WebGL 2 is
// there) or draws nothing while the bolt picture stays (it is not, as under software rendering
// in a virtual display); the light theme never has the bands' canvas (or, drawn in software, their
// picture). While the window is in the tray neither drawing keeps its canvas; shown again, both
// draw as before and the page's controls still answer.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { REPO_ROOT } from "../harness/backend";
import { translate } from "../../src/i18n/translate";
import { clickTrayItem, PORT_LOCK_LIMIT_MS, SESSION_HOOK_LIMIT_MS, startProgramWindow, TRAY_DASHBOARD, waitInPage, type ProgramWindow } from "../harness/window";

const LIMIT_MS = 60_000;
// The toolbar's theme button in whichever language the window chose.
const themeButton = (label: string) =>
  (["zh-CN", "en", "ru"] as const).map((language) => `button[aria-label="${translate(label, language)}"]`).join(", ");
const CLICK = `const b = document.querySelector(arguments[0]); if (b) b.click(); return b !== null;`;
// A click that does not wait for the window it hides to paint again.
const CLICK_LATER = `const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`;

// Records policy violations and page errors from now on, and the toasts the page shows.
const WATCH_PAGE = `
  if (!window.__pageProblems) {
    const problems = (window.__pageProblems = []);
    document.addEventListener("securitypolicyviolation", (event) => problems.push("policy: " + event.violatedDirective + " " + event.blockedURI));
    window.addEventListener("error", (event) => problems.push("error: " + event.message));
    window.addEventListener("unhandledrejection", (event) => problems.push("rejection: " + String(event.reason)));
    const toasts = (window.__toastsSeen = []);
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll(".notice-toast")) if (!toasts.includes(toast.textContent)) toasts.push(toast.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  }
  return true;`;

const STATE = `
  const probe = document.createElement("canvas");
  return {
    webgl2: probe.getContext("webgl2") !== null,
    // The bands belong to the dark theme, and the drawings to a connection: a wait for them that
    // runs out says which theme showed and what the page told of the connection.
    theme: document.documentElement.getAttribute("data-theme"),
    toasts: window.__toastsSeen,
    electricLayer: document.querySelectorAll("[data-testid=power-button] .electric-logo").length,
    electricCanvas: document.querySelectorAll("[data-testid=power-button] .electric-logo canvas").length,
    bolt: document.querySelectorAll("[data-testid=power-button] .power-bolt").length,
    layer: document.querySelectorAll(".acceleration-window > .acceleration-background").length,
    // The bands' canvas, or the picture they stay as when drawn in software.
    bandsCanvas: document.querySelectorAll(".acceleration-background .color-bends-container > :is(canvas, img)").length,
    problems: window.__pageProblems,
  };`;

// A picture of the window beside the chromium ones, for looking at (build/screens).
async function writeScreenshot(session: WebDriver, name: string): Promise<void> {
  const dir = join(REPO_ROOT, "build", "screens");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.png`), Buffer.from(await session.takeScreenshot(), "base64"));
}

interface State {
  webgl2: boolean;
  theme: string | null;
  electricLayer: number;
  electricCanvas: number;
  bolt: number;
  layer: number;
  bandsCanvas: number;
  problems: string[];
}

describe("the drawings in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  beforeAll(async () => {
    program = await startProgramWindow({ accountLines: true });
    session = program.session;
  }, SESSION_HOOK_LIMIT_MS + PORT_LOCK_LIMIT_MS);

  afterAll(async () => {
    await session?.executeScript(`fetch("ipc://localhost/core_stop", { method: "POST", body: "{}" }); return true;`).catch(() => undefined);
    await program?.stop();
  });

  it("loads both drawings under the shipped policy and draws only with WebGL 2", { timeout: 240_000 }, async () => {
    await session.wait(until.elementLocated(By.css("[data-testid=home-page]")), LIMIT_MS);
    expect(await session.executeScript(WATCH_PAGE)).toBe(true);
    // The dark theme, where the bands belong.
    await session.executeScript(CLICK, themeButton("切换暗黑模式"));
    await waitInPage<string>(session, `return document.documentElement.getAttribute("data-theme")`, (theme) => theme === "dark", "the theme", LIMIT_MS);

    const power = await session.findElement(By.css("[data-testid=power-button]"));
    await session.wait(until.elementIsEnabled(power), LIMIT_MS, "the power button enabled");
    await power.click();
    // The bolt in place and, with WebGL 2, both modules loaded and their canvases mounted.
    const state = await waitInPage<State>(
      session,
      STATE,
      (s) => s.electricLayer === 1 && s.layer === 1 && (!s.webgl2 || (s.electricCanvas === 1 && s.bandsCanvas === 1)),
      "the connected page's drawings",
      LIMIT_MS,
    );
    expect(state.bolt).toBe(1);
    // Time for the bolt's picture to be analysed and a few frames to run.
    await new Promise((resolve) => setTimeout(resolve, 3_000));
    const settled = (await session.executeScript(STATE)) as State;
    expect(settled.problems).toEqual([]);
    await writeScreenshot(session, "home-connected-window-dark");
    const canvases = settled.webgl2 ? 1 : 0;
    expect({ electric: settled.electricCanvas, bands: settled.bandsCanvas, bolt: settled.bolt }).toEqual({
      electric: canvases,
      bands: canvases,
      bolt: 1,
    });

    // To the tray with the page's own close button: the drawings let go of their canvases and
    // the bolt picture stays.
    expect(await session.executeScript(CLICK_LATER, themeButton("关闭窗口"))).toBe(true);
    const hidden = await waitInPage<State & { visibility: string }>(
      session,
      `return { ...(() => { ${STATE} })(), visibility: document.visibilityState };`,
      (s) => s.visibility === "hidden" && s.electricCanvas === 0 && s.bandsCanvas === 0,
      "the hidden page's drawings",
      LIMIT_MS,
    );
    expect({ bolt: hidden.bolt, layer: hidden.layer, electricLayer: hidden.electricLayer }).toEqual({ bolt: 1, layer: 1, electricLayer: 1 });

    // Back from the tray: the same page with both drawings again.
    const clicked = await clickTrayItem(program.driver, TRAY_DASHBOARD);
    expect(clicked.code, clicked.output).toBe(0);
    const shown = await waitInPage<State & { visibility: string }>(
      session,
      `return { ...(() => { ${STATE} })(), visibility: document.visibilityState };`,
      (s) => s.visibility === "visible" && s.electricCanvas === canvases && s.bandsCanvas === canvases,
      "the drawings shown again",
      LIMIT_MS,
    );
    expect(shown.bolt).toBe(1);
    await new Promise((resolve) => setTimeout(resolve, 3_000));
    expect(((await session.executeScript(STATE)) as State).problems).toEqual([]);
    await writeScreenshot(session, "home-connected-window-dark-shown-again");
    // The power button still does what it says: it disconnects.
    await session.findElement(By.css('[data-testid=power-button][data-on="true"]')).click();
    await session.wait(until.elementLocated(By.css('[data-testid=power-button][data-on="false"]')), LIMIT_MS, "disconnected");

    expect(await session.executeScript(CLICK, themeButton("切换白天模式"))).toBe(true);
    await waitInPage<State>(session, STATE, (s) => s.bandsCanvas === 0 && s.layer === 1, "the light theme's layer", LIMIT_MS);
    expect(((await session.executeScript(STATE)) as State).problems).toEqual([]);
  });
});
