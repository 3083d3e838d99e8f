// The page in the real window while the window is closed to the tray: it sends none of its
// periodic reads, and once the tray brings the window back it reads at once.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { clickTrayItem, SESSION_HOOK_LIMIT_MS, startProgramWindow, TRAY_DASHBOARD, type ProgramWindow } from "../harness/window";

// Several periods of the quickest poll (the connection state's 1.5 s).
const WATCH_MS = 8_000;

// Records the name of every command the page sends to the backend from now on.
const RECORD_COMMANDS = `
  const w = window;
  if (!w.__sentCommands) {
    w.__sentCommands = [];
    const original = w.fetch;
    w.fetch = function (input, init) {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (url.startsWith("ipc://localhost/")) w.__sentCommands.push(decodeURIComponent(url.slice("ipc://localhost/".length).split("?")[0]));
      return original.apply(this, arguments);
    };
  }
  return true;`;

const takeSent = (session: WebDriver) => session.executeScript<string[]>("return window.__sentCommands.splice(0)");
const visibility = (session: WebDriver) => session.executeScript<string>("return document.visibilityState");

describe("the page while its window is hidden", () => {
  let program: ProgramWindow;

  beforeAll(async () => {
    program = await startProgramWindow();
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("sends no periodic read while hidden and reads at once when shown again", { timeout: 180_000 }, async () => {
    const { session, driver } = program;
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), 30_000);
    expect(await session.executeScript(RECORD_COMMANDS)).toBe(true);

    // Shown, the commands that come back on their own are the page's polls.
    const shown: string[] = [];
    await session.wait(async () => {
      shown.push(...(await takeSent(session)));
      return shown.filter((name) => name === "connection_state").length >= 3;
    }, 60_000);
    const polls = [...new Set(shown.filter((name, i) => shown.indexOf(name) !== i))];
    expect(polls).toEqual(expect.arrayContaining(["connection_state", "desktop_status"]));

    // The page's own close button hides the window; the page stays behind it.
    // (A click that does not wait for the hidden window to paint again.)
    const closeButton = ["关闭窗口", "Close window", "Закрыть окно"].map((label) => `[role=group] button[aria-label="${label}"]`).join(", ");
    expect(await session.executeScript(`const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`, closeButton)).toBe(true);
    await session.wait(async () => (await visibility(session)) === "hidden", 30_000, "the page never learnt that its window was hidden");
    await takeSent(session);
    await new Promise((resolve) => setTimeout(resolve, WATCH_MS));
    const hidden = await takeSent(session);
    expect(hidden.filter((name) => polls.includes(name)), `sent while hidden: ${hidden.join(", ")}`).toEqual([]);

    // The tray's dashboard item brings the window back.
    const clicked = await clickTrayItem(driver, TRAY_DASHBOARD);
    expect(clicked.code, clicked.output).toBe(0);
    await session.wait(async () => (await visibility(session)) === "visible", 30_000, "the page never learnt that its window was shown");
    const back: string[] = [];
    await session.wait(async () => {
      back.push(...(await takeSent(session)));
      return back.includes("connection_state") && back.includes("desktop_status");
    }, 30_000);
  });
});
