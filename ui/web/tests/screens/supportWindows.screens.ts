// Pictures of the support chat's extra windows (the message menu with its picker, the media
// viewer and its failure) in each language and theme, at the sizes the main window gives them:
// each page is opened as its window's label against the test bridge, which hands it the request
// the main window would send. Run by scripts/screens.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";
const MENU = "support-player-menu-cached";
const MEDIA = "support-player-prepared";
// A small picture in two colours, drawn large by the viewer.
const PICTURE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwQZGBgAAOz+A/3Y6B0AAAAASUVORK5CYII=";
const MENU_REQUEST = {
  x: 8,
  y: 8,
  selected: "👍",
  actions: [
    { id: "reply", label: "回复", icon: "reply" },
    { id: "copy", label: "复制", icon: "copy" },
    { id: "save", label: "保存附件", icon: "download" },
  ],
};

interface Shot {
  name: string;
  label: string;
  address: string;
  viewport: { width: number; height: number };
  show: (page: Page, language: Language) => Promise<unknown>;
  ready: string;
}

// What the main window does: make the window (the test bridge's shell keeps it so events reach
// it) and send it a request.
async function send(page: Page, target: string, event: string, payload: unknown) {
  await page.evaluate(
    async ([target, event, payload]) => {
      const call = (command: string, args: unknown) =>
        fetch(`http://ipc.localhost/${command}`, { method: "POST", body: JSON.stringify(args) });
      await call("shell.webview.create_webview_window", { label: target, url: "index.html", title: "", width: 1, height: 1, center: false, visible: false });
      await call("shell.event.emit_to", { target, event, payload });
    },
    [target, event, payload] as const,
  );
}

const SHOTS: Shot[] = [
  {
    name: "support-menu",
    label: MENU,
    address: "/index.html?supportMenu=warm",
    viewport: { width: 360, height: 470 },
    show: (page) => send(page, MENU, "support-menu-open", MENU_REQUEST),
    ready: ".support-message-actions [role=menuitem]",
  },
  {
    name: "support-menu-picker",
    label: MENU,
    address: "/index.html?supportMenu=warm",
    viewport: { width: 360, height: 470 },
    show: async (page, language) => {
      await send(page, MENU, "support-menu-open", MENU_REQUEST);
      await page.getByRole("button", { name: translate("更多表情", language) }).click();
    },
    ready: ".support-emoji-ready .support-emoji-grid button",
  },
  {
    name: "media-viewer",
    label: MEDIA,
    address: "/index.html?player=video&warm=1",
    viewport: { width: 1120, height: 740 },
    show: (page) => send(page, MEDIA, "support-overlay-open", { kind: "image", attachment: "a1", name: "picture.png", src: PICTURE }),
    ready: ".support-image-frame[style*=aspect-ratio]",
  },
  {
    name: "media-viewer-error",
    label: MEDIA,
    address: "/index.html?player=video&warm=1",
    viewport: { width: 1120, height: 740 },
    show: (page) => send(page, MEDIA, "support-overlay-open", { kind: "video", attachment: "missing", name: "clip.mp4" }),
    ready: "[role=alert]",
  },
];

const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
const THEMES = ["light", "dark"] as const;

describe("support window screens", () => {
  let backend: Backend;
  const pages = new Map<string, OpenedPage>();

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend();
    for (const label of [MENU, MEDIA]) {
      const opened = await openPage({ ...pageOptionsFor(backend), label });
      opened.page.setDefaultTimeout(0);
      pages.set(label, opened);
    }
  });

  afterAll(async () => {
    for (const opened of pages.values()) await opened.close();
    await backend?.stop();
  });

  for (const shot of SHOTS) {
    for (const { language, tag } of LANGUAGES) {
      for (const theme of THEMES) {
        it(`${shot.name} ${tag} ${theme}`, async () => {
          const { page, origin } = pages.get(shot.label)!;
          await page.setViewportSize(shot.viewport);
          await page.goto(`${origin}${shot.address}`);
          await page.evaluate(
            ([key, record]) => localStorage.setItem(key, record),
            [PREFERENCES_KEY, JSON.stringify({ theme, language, languageSource: "manual", notifications: false })] as const,
          );
          await page.reload();
          await page.waitForFunction((wanted) => document.documentElement.lang === wanted, language);
          // The window listens once its event stream is open.
          for (;;) {
            const open = (await backend.bridge.call("test.open_streams", { window: shot.label })) as number;
            if (open > 0) break;
            await page.waitForTimeout(50);
          }
          await shot.show(page, language);
          await page.waitForSelector(shot.ready, { state: "attached" });
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${shot.name}-${tag}-${theme}.png`) });
        });
      }
    }
  }
});
