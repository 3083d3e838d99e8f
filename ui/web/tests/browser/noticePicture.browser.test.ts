// A notice's picture in chromium against the real backend and the operator stand-in, under the
// program's own page policy: the picture, one of the operator's help pictures, shows in the
// notice, and a click enlarges it over the whole window, above the notices centre, which Escape
// then shows again as it was.
import { PNG } from "pngjs";
import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";
import { helpPictureAddress } from "../harness/operatorPictures";

const WAIT_MS = 60_000;
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: WAIT_MS, interval: 200 });

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The element's box once it is wider than `least`: the box the wait saw, since a second read can
// meet the element between two layouts (seen once in a busy run: the wait saw the picture, and
// the read after it found no box).
async function boxWiderThan(element: Locator, least: number): Promise<Box> {
  let box = null as Box | null;
  await poll(async () => {
    box = await element.boundingBox();
    return box?.width ?? 0;
  }).toBeGreaterThan(least);
  return box!;
}

describe("a notice's picture against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  it("enlarges the picture over the whole window and goes back to the notice", { timeout: 4 * WAIT_MS }, async () => {
    const { page } = opened;
    const picture = await helpPictureAddress(backend.bridge);
    const id = await operatorAdmin<number>(backend.operator, "POST", "/notices", { kind: "announcement", title: "连接示意", body: `看图：\n\n![连接示意图](${picture})` });
    await page.getByTestId("notices-button").click();
    await page.getByTestId("notices-category-announcement").click();
    await page.locator(`[data-notice-id='${id}']`).click();
    const inline = page.locator(".messages-reading img[alt='连接示意图']");
    await poll(() => inline.evaluate((image: HTMLImageElement) => image.complete && image.naturalWidth)).toBe(240);
    const small = await boxWiderThan(inline, 0);

    await inline.click();
    const preview = page.getByTestId("notice-image-preview");
    const shown = preview.locator("img[alt='连接示意图']");
    await poll(() => shown.evaluate((image: HTMLImageElement) => image.complete && image.naturalWidth)).toBe(240);
    const window = page.viewportSize()!;
    // The preview covers the window, and nothing of the centre or the page shows at its corners.
    expect(await preview.boundingBox()).toEqual({ x: 0, y: 0, width: window.width, height: window.height });
    const corners = await page.evaluate(
      ([width, height]) =>
        [
          [1, 1],
          [width - 2, 1],
          [1, height - 2],
          [width - 2, height - 2],
        ].map(([x, y]) => document.elementFromPoint(x!, y!)?.closest("[data-testid=notice-image-preview]") != null),
      [window.width, window.height] as const,
    );
    expect(corners).toEqual([true, true, true, true]);
    // The picture is far larger than in the notice. Its frame takes its size once the picture
    // has told its proportions, a moment after the picture itself is complete.
    const large = await boxWiderThan(shown, 2 * small.width);
    expect(large.height).toBeGreaterThan(0.6 * window.height);
    // On screen: dark at the window's corners, the picture's blue button in its middle.
    const screen = PNG.sync.read(await page.screenshot());
    const at = (x: number, y: number) => {
      const i = (Math.round(y) * screen.width + Math.round(x)) * 4;
      return [screen.data[i]!, screen.data[i + 1]!, screen.data[i + 2]!];
    };
    for (const [x, y] of [
      [2, 2],
      [window.width - 3, window.height - 3],
    ]) expect(Math.max(...at(x!, y!)), `corner ${x},${y}`).toBeLessThan(40);
    const [r, g, b] = at(large.x + large.width / 2, large.y + large.height / 2);
    expect(b! > 200 && r! < 90 && g! < 140, `${r},${g},${b}`).toBe(true);

    // Escape leaves the picture and shows the notice again, the centre still open.
    await page.keyboard.press("Escape");
    await poll(() => preview.count()).toBe(0);
    expect(await page.locator(".messages-reading").count()).toBe(1);
  });
});
