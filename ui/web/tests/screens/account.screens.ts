// Pictures of the sign-in screen (signed out) in each language and theme, at the usual and the
// smallest window size: sign-in, registration with its captcha dialog, password reset. Run by
// scripts/screens; the pages are listed in tests/harness/screens.ts.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { REPO_ROOT, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { LANGUAGES, painted, SIGNED_OUT_READY, SIGNED_OUT_SCREENS, startIn, startSignedOutBackend, THEMES } from "../harness/screens";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");

describe("account screens", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startSignedOutBackend();
    opened = await openPage(pageOptionsFor(backend));
    // Every wait of the page ends on the state it waits for; only the test's own limit bounds it,
    // so a loaded machine makes the pictures slower, never missing.
    opened.page.setDefaultTimeout(0);
  });

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  for (const target of SIGNED_OUT_SCREENS) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${target.name} ${tag} ${theme}`, async () => {
          const { page, origin } = opened;
          await page.setViewportSize(target.viewport);
          await startIn(page, `${origin}/`, language, theme);
          await page.waitForSelector(SIGNED_OUT_READY);
          await target.open?.(page);
          await painted(page);
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`) });
        });
      }
    }
  }
});
