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
import { directKernelConfig, downloadThrough, freePort, streamingOrigin } from "../harness/traffic";
import { translate } from "../../src/i18n/translate";
import type { Language } from "../../src/i18n/language";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";

// Each page: how to reach it from the start page and what shows once it has loaded. Screens add
// their pages here.
const SMALLEST = { width: 820, height: 580 };
const openSettings = (page: Page) => page.locator("[data-testid=open-settings]").click();
const openLogs = async (page: Page) => {
  await openSettings(page);
  await page.locator("[data-testid=version]").waitFor();
  await page.locator(`button[data-page="活动"]`).click();
};
// The help centre with the operator's articles loaded (names are looked up in the page's language).
const openHelp = async (page: Page, language: Language) => {
  await page.getByTestId("sidebar").getByRole("button", { name: translate("帮助中心", language), exact: true }).click();
  await page.getByTestId("help-centre").waitFor();
  await page.getByRole("button", { name: translate("刷新当前页面", language) }).click();
  await page.locator("[data-testid=help-group]").first().waitFor();
};
const openHelpArticle = async (page: Page, language: Language) => {
  await openHelp(page, language);
  await page.locator('[data-article="payment-methods"]').click();
};
const PAGES: {
  name: string;
  open?: (page: Page, language: Language) => Promise<unknown>;
  ready: string;
  viewport?: typeof SMALLEST;
}[] = [
  { name: "logs", open: openLogs, ready: "[data-testid=log-entry]" },
  { name: "logs-small", open: openLogs, ready: "[data-testid=log-entry]", viewport: SMALLEST },
  { name: "help", open: openHelp, ready: "[data-testid=help-group]" },
  { name: "help-small", open: openHelp, ready: "[data-testid=help-group]", viewport: SMALLEST },
  { name: "help-article", open: openHelpArticle, ready: "[data-testid=help-article] table" },
  { name: "help-article-small", open: openHelpArticle, ready: "[data-testid=help-article] table", viewport: SMALLEST },
  { name: "settings", open: openSettings, ready: "[data-testid=version]:not(:empty)" },
  { name: "home", ready: "[data-testid=toolbar] [data-testid=route-mode]:not([disabled])" },
  { name: "home-small", ready: "[data-testid=toolbar] [data-testid=route-mode]:not([disabled])", viewport: SMALLEST },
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
          await target.open?.(page, language);
          await page.waitForSelector(target.ready, { timeout: 15_000, state: "attached" });
          // Two animation frames: the last change is painted before the picture is taken.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`), fullPage: true });
        });
      }
    }
  }
});
