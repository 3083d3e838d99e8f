// Pictures of every page of the front end in each language and theme, taken in chromium against
// the real backend (test bridge and operator stand-in), saved as
// build/screens/<page>-<language>-<theme>.png. Run by scripts/screens.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";

// Each page: its address and what shows once it has loaded. Screens add their pages here.
const PAGES = [{ name: "settings", path: "/", ready: "[data-testid=version]:not(:empty)" }] as const;
const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
const THEMES = ["light", "dark"] as const;

describe("screens", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend();
    opened = await openPage({ bridgePort: backend.bridge.port });
  });

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  for (const target of PAGES) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${target.name} ${tag} ${theme}`, async () => {
          const { page, origin } = opened;
          await page.goto(`${origin}${target.path}`);
          await page.evaluate(
            ([key, record]) => localStorage.setItem(key, record),
            [PREFERENCES_KEY, JSON.stringify({ theme, language, languageSource: "manual", notifications: false })] as const,
          );
          await page.reload();
          await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(language);
          await page.waitForSelector(target.ready);
          // Two animation frames: the last change is painted before the picture is taken.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`), fullPage: true });
        });
      }
    }
  }
});
