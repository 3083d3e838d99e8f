// The connected home page's drawings in chromium (whose software renderer has WebGL 2) against the
// real backend: electricity round the power button's bolt, colour bands behind the dark theme's
// page, the electricity moving while shown (drawn in software, at a few frames a second) and the
// bands, drawn in software, a picture drawn once; both still under reduced motion, and the bands
// gone in the light theme. Pictures are compared by their pixels.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { saveAccountLines } from "../harness/lines";
import { changedShare, withAndWithout } from "../harness/pictures";

const PREFERENCES_KEY = "corvane.ui-preferences.v1";
const ELECTRIC = "[data-testid=power-button] .electric-logo canvas";
// A canvas while the bands move, a picture once they are drawn to stay.
const BANDS = ".acceleration-background .color-bends-container > :is(canvas, img)";

// The band layer's area beside the content: the sidebar, which lets the layer through.
const bandsArea = (page: Page) => page.getByTestId("sidebar");

// Each test takes pictures of drawings made by the software renderer, which a loaded machine
// makes slow: the limit is far above that and far below a drawing that never comes.
const DRAWING_LIMIT = { timeout: 240_000 };
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 100 });

describe("the connected home page's drawings", () => {
  let backend: Backend;
  let opened: OpenedPage;
  const problems: string[] = [];

  beforeAll(async () => {
    backend = await startBackend({ accountLines: true });
    await saveAccountLines(backend);
    opened = await openPage({ ...pageOptionsFor(backend), colorScheme: "dark" });
    opened.page.on("pageerror", (error) => problems.push(String(error)));
    opened.page.on("console", (message) => {
      if (message.type() === "error" && !message.location().url.startsWith("http://ipc.localhost/")) problems.push(message.text());
    });
    const { page, origin } = opened;
    await page.goto(`${origin}/`);
    await page.evaluate(
      ([key, record]) => localStorage.setItem(key, record),
      [PREFERENCES_KEY, JSON.stringify({ theme: "dark", language: "zh-CN", languageSource: "manual", notifications: false })] as const,
    );
    await page.reload();
    await page.locator("[data-testid=power-button]:not([disabled])").click({ timeout: 60_000 });
    await page.locator("[data-testid=connection-status]", { hasText: "闪电加速中" }).waitFor({ timeout: 60_000 });
  }, 180_000);

  afterAll(async () => {
    await backend?.bridge.call("core_stop").catch(() => undefined);
    await opened?.close();
    await backend?.stop();
  });

  it("draws electricity round the bolt and bands behind the page, and keeps the electricity moving while shown", DRAWING_LIMIT, async () => {
    const { page } = opened;
    await page.locator(ELECTRIC).waitFor();
    await page.locator(BANDS).waitFor();
    const power = page.getByTestId("power-button");
    // The electricity lights a visible part of the button beyond the bolt's own picture (it fades
    // in over more than a second).
    await poll(async () => changedShare(...(await withAndWithout(page, power, ELECTRIC)))).toBeGreaterThan(0.02);
    await poll(async () => changedShare(...(await withAndWithout(page, bandsArea(page), BANDS)))).toBeGreaterThan(0.05);

    // Moving: the same area a moment later is another picture. The bands, drawn in software,
    // stay as they were drawn: they cover the window, and each of their frames would cost a
    // software renderer a composite of the whole page.
    const first = await power.screenshot();
    const bandsFirst = await bandsArea(page).screenshot();
    await poll(async () => changedShare(first, await power.screenshot())).toBeGreaterThan(0.005);
    expect(changedShare(bandsFirst, await bandsArea(page).screenshot())).toBe(0);
    expect(await page.locator(".acceleration-background .color-bends-container > img").count()).toBe(1);
    expect(problems).toEqual([]);
  });

  it("keeps both still under reduced motion, the electricity fully there", DRAWING_LIMIT, async () => {
    const { page } = opened;
    await page.emulateMedia({ reducedMotion: "reduce" });
    try {
      await page.reload();
      await page.locator(ELECTRIC).waitFor();
      await page.locator(BANDS).waitFor();
      const power = page.getByTestId("power-button");
      // Once the bolt's outline has been analysed it is drawn, and then nothing changes.
      await poll(async () => changedShare(...(await withAndWithout(page, power, ELECTRIC)))).toBeGreaterThan(0.02);
      const still = await power.screenshot();
      const bands = await bandsArea(page).screenshot();
      await page.waitForTimeout(1_500);
      expect(changedShare(still, await power.screenshot())).toBe(0);
      expect(changedShare(bands, await bandsArea(page).screenshot())).toBe(0);
    } finally {
      await page.emulateMedia({ reducedMotion: null });
    }
  });

  it("removes the bands' canvas in the light theme and draws them again back in the dark", DRAWING_LIMIT, async () => {
    const { page } = opened;
    await page.reload();
    await page.locator(BANDS).waitFor();
    await page.getByRole("button", { name: "切换白天模式" }).click();
    await poll(() => page.locator(BANDS).count()).toBe(0);
    // The layer stays with its light gradient; the electricity stays too, in its light look.
    expect(await page.locator(".acceleration-background").evaluate((element) => getComputedStyle(element).backgroundImage)).toContain(
      "linear-gradient",
    );
    expect(await page.locator(ELECTRIC).count()).toBe(1);

    await page.getByRole("button", { name: "切换暗黑模式" }).click();
    await page.locator(BANDS).waitFor();
    await poll(async () => changedShare(...(await withAndWithout(page, bandsArea(page), BANDS)))).toBeGreaterThan(0.05);
    expect(problems).toEqual([]);
  });
});
