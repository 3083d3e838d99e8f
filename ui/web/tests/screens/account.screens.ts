// Pictures of the sign-in screen (signed out) in each language and theme, at the usual and the
// smallest window size: sign-in, registration with its captcha dialog, password reset.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { operatorAdmin, REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";
const SMALLEST = { width: 820, height: 580 };
const REGULAR = { width: 1120, height: 740 };

const ready = "#account-email:not([disabled]), #account-email-prefix:not([disabled])";
const register = async (page: Page) => {
  await page.locator("button.text-accent", { hasText: /立即注册|Sign up now|Зарегистрироваться/ }).click();
  await page.locator("[data-testid=send-code]").waitFor();
};
const captcha = async (page: Page) => {
  await register(page);
  await page.locator("#account-email").fill("new@lanfan.example");
  await page.locator("[data-testid=send-code]").click();
  await page.frameLocator("iframe").locator("#check").waitFor();
};
const forgot = (page: Page) => page.locator("button.text-accent", { hasText: /忘记密码|Forgot password|Забыли пароль/ }).click();

const PAGES: { name: string; open?: (page: Page) => Promise<unknown>; viewport: typeof REGULAR }[] = [
  { name: "sign-in", viewport: REGULAR },
  { name: "sign-in-small", viewport: SMALLEST },
  { name: "register", open: register, viewport: REGULAR },
  { name: "register-small", open: register, viewport: SMALLEST },
  { name: "captcha", open: captcha, viewport: REGULAR },
  { name: "captcha-small", open: captcha, viewport: SMALLEST },
  { name: "forgot-small", open: forgot, viewport: SMALLEST },
];
const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
const THEMES = ["light", "dark"] as const;

describe("account screens", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend({ signIn: false });
    await operatorAdmin(backend.operator, "POST", "/guest", {
      is_captcha: 1,
      app_url: backend.operator.origin,
      turnstile_site_key: "stand-in-site-key",
    });
    await operatorAdmin(backend.operator, "POST", "/config", { settings: { terms_url: "https://www.lanfan.example/terms" } });
    opened = await openPage(pageOptionsFor(backend));
    // Every wait of the page ends on the state it waits for; only the test's own limit bounds it,
    // so a loaded machine makes the pictures slower, never missing.
    opened.page.setDefaultTimeout(0);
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
          await page.setViewportSize(target.viewport);
          await page.goto(`${origin}/`);
          await page.evaluate(
            ([key, record]) => localStorage.setItem(key, record),
            [PREFERENCES_KEY, JSON.stringify({ theme, language, languageSource: "manual", notifications: false })] as const,
          );
          await page.reload();
          await page.waitForFunction((wanted) => document.documentElement.lang === wanted, language);
          await page.waitForSelector(ready);
          await target.open?.(page);
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`) });
        });
      }
    }
  }
});
