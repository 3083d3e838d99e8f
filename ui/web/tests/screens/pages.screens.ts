// Pictures of every page of the front end in each language and theme, taken in chromium against
// the real backend (test bridge and operator stand-in), saved as
// build/screens/<page>-<language>-<theme>.png. Run by scripts/screens.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import type { Page } from "playwright-core";
import type { Server } from "node:http";
import type { Socket } from "node:net";
import { DEMO_ACCOUNT } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { saveAccountLines } from "../harness/lines";
import { directKernelConfig, downloadThrough, freePort, streamingOrigin } from "../harness/traffic";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";

// Each page: how to reach it from the start page and what shows once it has loaded. Screens add
// their pages here.
const SMALLEST = { width: 820, height: 580 };
const openSettings = (page: Page) => page.locator("[data-testid=open-settings]").click();
const PAGES: { name: string; open?: (page: Page) => Promise<unknown>; ready: string; viewport?: typeof SMALLEST }[] = [
  { name: "settings", open: openSettings, ready: "[data-testid=version]:not(:empty)" },
  { name: "home", ready: "[data-testid=toolbar] [data-testid=route-mode]:not([disabled])" },
  { name: "home-small", ready: "[data-testid=toolbar] [data-testid=route-mode]:not([disabled])", viewport: SMALLEST },
  { name: "lines", open: (page) => page.locator("[data-testid=route-capsule]").click(), ready: "[data-testid=route-row] img.country-flag" },
  {
    name: "lines-small",
    open: (page) => page.locator("[data-testid=route-capsule]").click(),
    ready: "[data-testid=route-row] img.country-flag",
    viewport: SMALLEST,
  },
  {
    name: "connections",
    open: async (page) => {
      await openSettings(page);
      await page.locator("[data-testid=version]").waitFor();
      await page.locator(`button[data-page="连接"]`).click();
    },
    ready: "[data-testid=traffic-chart] .recharts-area",
  },
  {
    name: "connections-small",
    open: async (page) => {
      await openSettings(page);
      await page.locator("[data-testid=version]").waitFor();
      await page.locator(`button[data-page="连接"]`).click();
    },
    ready: "[data-testid=connection-row]",
    viewport: SMALLEST,
  },
];
const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
const THEMES = ["light", "dark"] as const;

describe("screens", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let streaming: { server: Server; port: number } | undefined;
  let download: Socket | undefined;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend();
    opened = await openPage({ bridgePort: backend.bridge.port });
    // A kernel carrying a download, so the traffic views have something to show.
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    // The account's lines, so the home page and the line picker list them.
    await saveAccountLines(backend);
    const mixedPort = await freePort();
    await backend.bridge.call("core_start", { engine: "pelk", config: JSON.stringify(directKernelConfig(mixedPort)) });
    streaming = await streamingOrigin();
    download = await downloadThrough(mixedPort, "127.0.0.1", streaming.port);
  });

  afterAll(async () => {
    download?.destroy();
    await backend?.bridge.call("core_stop").catch(() => undefined);
    if (streaming) await new Promise((resolve) => streaming!.server.close(resolve));
    await opened?.close();
    await backend?.stop();
  });

  for (const target of PAGES) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${target.name} ${tag} ${theme}`, async () => {
          const { page, origin } = opened;
          await page.setViewportSize(target.viewport ?? { width: 1120, height: 740 });
          await page.goto(`${origin}/`);
          await page.evaluate(
            ([key, record]) => localStorage.setItem(key, record),
            [PREFERENCES_KEY, JSON.stringify({ theme, language, languageSource: "manual", notifications: false })] as const,
          );
          await page.reload();
          await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(language);
          await target.open?.(page);
          await page.waitForSelector(target.ready, { timeout: 15_000, state: "attached" });
          // Two animation frames: the last change is painted before the picture is taken.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`), fullPage: true });
        });
      }
    }
  }
});
