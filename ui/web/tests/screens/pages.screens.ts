// Pictures of every page of the front end in each language and theme, taken in chromium against
// the real backend (test bridge and operator stand-in), saved as
// build/screens/<page>-<language>-<theme>.png. Run by scripts/screens; the pages are listed in
// tests/harness/screens.ts.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { REPO_ROOT } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { LANGUAGES, MAIN_SCREENS, showScreen, startScreensBackend, THEMES, type ScreensBackend } from "../harness/screens";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");

describe("screens", () => {
  let screens: ScreensBackend;
  let opened: OpenedPage;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    screens = await startScreensBackend();
    // The stand-in's own pages (the support widget) load with its certificate.
    opened = await openPage(pageOptionsFor(screens.backend));
    // Every wait of the page ends on the state it waits for; only the test's own limit bounds it,
    // so a loaded machine makes the pictures slower, never missing.
    opened.page.setDefaultTimeout(0);
  });

  afterAll(async () => {
    await opened?.close();
    await screens?.stop();
  });

  for (const target of MAIN_SCREENS) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${target.name} ${tag} ${theme}`, async () => {
          await showScreen(opened, target, language, theme, screens.backend);
          await opened.page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`), fullPage: true });
        });
      }
    }
  }
});
