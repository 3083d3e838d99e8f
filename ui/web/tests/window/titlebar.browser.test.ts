// The page's own title bar in the real program window, with a window manager on the display:
// a drag on the toolbar moves the window, and the window buttons maximise, minimise and hide it.
// The results are read from the X server, as any other program on the desktop would see them.
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SESSION_HOOK_LIMIT_MS, startProgramWindow, type ProgramWindow, type WindowDriver } from "../harness/window";

describe("the main window's own title bar", () => {
  let program: ProgramWindow;
  let driver: WindowDriver;
  let session: WebDriver;
  let windowId = "";

  const x = async (program: string, args: string[]) => {
    const result = await driver.run(program, args);
    if (result.code !== 0) throw new Error(`${program} ${args.join(" ")}: ${result.output}`);
    return result.output;
  };
  const netState = async () => (await x("xprop", ["-id", windowId, "_NET_WM_STATE"])).trim();
  const mapState = async () => /Map State: (\w+)/.exec(await x("xwininfo", ["-id", windowId]))?.[1];
  const position = async () => {
    const out = await x("xwininfo", ["-id", windowId]);
    return { x: Number(/Absolute upper-left X:\s+(-?\d+)/.exec(out)?.[1]), y: Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(out)?.[1]) };
  };
  const until_ = async <T>(read: () => Promise<T>, done: (value: T) => boolean, what: string) => {
    const deadline = Date.now() + 10_000;
    let last: T = await read();
    while (!done(last)) {
      if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
      last = await read();
    }
    return last;
  };
  // A click that does not wait for the page to paint again: a minimised or hidden window
  // does not paint, and WebDriver's own click would wait for it.
  const press = (label: string) =>
    session.executeScript(
      `const b = document.querySelector('[role=group] button[aria-label="${label}"]'); setTimeout(() => b.click(), 0); return b !== null;`,
    );
  const button = (label: string) => session.findElement(By.css(`[role=group] button[aria-label="${label}"]`));

  beforeAll(async () => {
    // English, whatever the machine's locale: the labels below are the English ones.
    program = await startProgramWindow({ env: { LANG: "en_US.UTF-8", LANGUAGE: "en" }, windowManager: true });
    ({ driver, session } = program);
    await session.wait(until.elementLocated(By.css('[role=group][aria-label="Window controls"]')), 30_000);
    const found = await x("xdotool", ["search", "--sync", "--onlyvisible", "--class", "^corvane_desktop_automation$"]);
    windowId = found.trim().split("\n")[0]!;
    expect(windowId).toMatch(/^\d+$/);
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("moves the window when the toolbar is dragged", async () => {
    const gap = await session.findElement(By.css("[data-testid=toolbar-gap]"));
    const rect = await gap.getRect();
    const before = await position();
    // Real pointer events on the X server: the page asks the shell to start the move on the
    // press, and the window manager follows the pointer from there.
    await x("xdotool", [
      "mousemove", "--window", windowId, String(Math.round(rect.x + rect.width / 2)), String(Math.round(rect.y + rect.height / 2)),
      "mousedown", "1", "sleep", "0.8",
      "mousemove_relative", "--", "30", "20", "sleep", "0.2",
      "mousemove_relative", "--", "90", "60", "sleep", "0.5",
      "mouseup", "1",
    ]);
    const after = await until_(position, (p) => p.x !== before.x || p.y !== before.y, "window position");
    expect(after.x - before.x).toBeGreaterThan(60);
    expect(after.y - before.y).toBeGreaterThan(40);
  });

  it("maximises and restores the window", async () => {
    await button("Maximize").click();
    await until_(netState, (s) => s.includes("_NET_WM_STATE_MAXIMIZED_VERT") && s.includes("_NET_WM_STATE_MAXIMIZED_HORZ"), "maximised");
    // The page learns the state from the shell and offers to restore.
    await session.wait(until.elementLocated(By.css('[role=group] button[aria-label="Restore window"]')), 10_000);
    await button("Restore window").click();
    await until_(netState, (s) => !s.includes("_NET_WM_STATE_MAXIMIZED"), "restored");
    await session.wait(until.elementLocated(By.css('[role=group] button[aria-label="Maximize"]')), 10_000);
  });

  it("minimises the window", async () => {
    expect(await press("Minimize")).toBe(true);
    await until_(netState, (s) => s.includes("_NET_WM_STATE_HIDDEN"), "minimised");
    await x("xdotool", ["windowactivate", windowId]);
    await until_(netState, (s) => !s.includes("_NET_WM_STATE_HIDDEN"), "unminimised");
    await until_(mapState, (s) => s === "IsViewable", "shown again");
  });

  it("hides the window on close, leaving the program running", async () => {
    expect(await press("Close window")).toBe(true);
    await until_(mapState, (s) => s === "IsUnMapped", "hidden");
    // The page is still there behind the hidden window.
    expect(await session.executeScript("return document.querySelector('.app') !== null")).toBe(true);
  });
});

// The tray's quit item shows its key (Ctrl+Q); pressed in the window, the key quits the program
// as the item does. A program of its own, since quitting ends it.
describe("the tray's quit key in the main window", () => {
  let program: ProgramWindow;

  beforeAll(async () => {
    program = await startProgramWindow({ windowManager: true });
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("quits the program when Ctrl+Q is pressed in its window", async () => {
    // Any window of the program, mapped or not, until it has ended.
    const search = () => program.driver.run("xdotool", ["search", "--class", "^corvane_desktop_automation$"]);
    // The shown window is the one to activate: the toolkit's own unmapped windows carry the
    // class too, and activating one of them never completes.
    const found = await program.driver.run("xdotool", ["search", "--sync", "--onlyvisible", "--class", "^corvane_desktop_automation$"]);
    expect(found.code, found.output).toBe(0);
    const windowId = found.output.trim().split("\n")[0]!;
    const activated = await program.driver.run("xdotool", ["windowactivate", "--sync", windowId]);
    expect(activated.code, activated.output).toBe(0);
    const pressed = await program.driver.run("xdotool", ["key", "--clearmodifiers", "ctrl+q"]);
    expect(pressed.code, pressed.output).toBe(0);
    const deadline = Date.now() + 15_000;
    while ((await search()).code === 0) {
      if (Date.now() > deadline) throw new Error("the program's window is still there");
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  });
});
