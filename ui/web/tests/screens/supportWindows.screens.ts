// Pictures of the support chat's extra windows (the message menu with its picker, the media
// viewer and its failure) in each language and theme, at the sizes the main window gives them:
// each page is opened as its window's label against the test bridge, which hands it the request
// the main window would send. Run by scripts/screens; the shots are listed in
// tests/harness/screens.ts.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { LANGUAGES, MEDIA_WINDOW, MENU_WINDOW, painted, startIn, THEMES, windowListening, WINDOW_SHOTS } from "../harness/screens";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");

describe("support window screens", () => {
  let backend: Backend;
  const pages = new Map<string, OpenedPage>();

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend();
    for (const label of [MENU_WINDOW, MEDIA_WINDOW]) {
      const opened = await openPage({ ...pageOptionsFor(backend), label });
      opened.page.setDefaultTimeout(0);
      pages.set(label, opened);
    }
  });

  afterAll(async () => {
    for (const opened of pages.values()) await opened.close();
    await backend?.stop();
  });

  for (const shot of WINDOW_SHOTS) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${shot.name} ${tag} ${theme}`, async () => {
          const { page, origin } = pages.get(shot.label)!;
          await page.setViewportSize(shot.viewport);
          await startIn(page, `${origin}${shot.address}`, language, theme);
          await windowListening(backend, shot.label, page);
          await shot.show(page, language);
          await page.waitForSelector(shot.ready, { state: "attached" });
          await painted(page);
          await page.screenshot({ path: join(OUT_DIR, `${shot.name}-${tag}-${theme}.png`) });
        });
      }
    }
  }
});
