// Pictures of the page compared by their pixels: whether a drawing shows, whether it moves.
import { PNG } from "pngjs";
import type { Locator, Page } from "playwright-core";

// The share of pixels that differ by more than a faint step in any channel.
export function changedShare(a: Buffer, b: Buffer): number {
  const first = PNG.sync.read(a);
  const second = PNG.sync.read(b);
  if (first.width !== second.width || first.height !== second.height) return 1;
  let changed = 0;
  for (let i = 0; i < first.data.length; i += 4) {
    const step = Math.max(...[0, 1, 2].map((c) => Math.abs(first.data[i + c]! - second.data[i + c]!)));
    if (step > 12) changed++;
  }
  return changed / (first.width * first.height);
}

// A picture of `target` with and without the drawing `canvas` shows.
export async function withAndWithout(page: Page, target: Locator, canvas: string): Promise<[Buffer, Buffer]> {
  const shown = await target.screenshot({ animations: "disabled" });
  await page.locator(canvas).evaluate((element: HTMLElement) => (element.style.visibility = "hidden"));
  const without = await target.screenshot({ animations: "disabled" });
  await page.locator(canvas).evaluate((element: HTMLElement) => (element.style.visibility = ""));
  return [shown, without];
}
