// Pictures of every page of the front end in each language and theme, taken in chromium against
// the real backend (test bridge and operator stand-in), saved as
// build/screens/<page>-<language>-<theme>.png. Run by scripts/screens.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { operatorAdmin, REPO_ROOT, startBackend, type Backend } from "../harness/backend";
import type { Page } from "playwright-core";
import type { Server } from "node:http";
import type { Socket } from "node:net";
import { DEMO_ACCOUNT } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { saveAccountLines } from "../harness/lines";
import { helpPictureAddress } from "../harness/operatorPictures";
import { directKernelConfig, downloadThrough, streamingOrigin } from "../harness/traffic";
import { translate } from "../../src/i18n/translate";
import type { Language } from "../../src/i18n/language";

const OUT_DIR = process.env.CORVANE_SCREENS_DIR ?? join(REPO_ROOT, "build", "screens");
const PREFERENCES_KEY = "corvane.ui-preferences.v1";

// Each page: how to reach it from the start page and what shows once it has loaded. Screens add
// their pages here.
const SMALLEST = { width: 820, height: 580 };
const openSettings = (page: Page) => page.locator("[data-testid=open-settings]").click();
const ADVANCED_SCREENS: { name: string; page: string; ready: string; after?: (page: Page) => Promise<unknown> }[] = [
  { name: "overview", page: "高级配置", ready: "[data-testid=overview-value]" },
  { name: "stack", page: "TUN 协议栈", ready: "[data-choice=mixed]" },
  { name: "mtu", page: "MTU", ready: "[data-testid=mtu-input]" },
  { name: "ipv6", page: "IPv6", ready: "[data-testid=ipv6-check]:not([disabled])" },
  { name: "dns", page: "DNS", ready: "[data-choice=cloudflare]" },
  {
    name: "rules",
    page: "规则",
    ready: "[data-testid=rule-row]",
    after: async (page) => {
      await page.locator("[data-testid=rule-import]").fill("DOMAIN-SUFFIX,example.com,DIRECT\nIP-CIDR,10.0.0.0/8,PROXY\nDOMAIN-KEYWORD,ads,REJECT");
      await page.locator("[data-testid=rule-import-add]").click();
      await page.locator(".client-content-scroll").evaluate((element) => element.scrollTo({ top: 0 }));
    },
  },
  {
    name: "lan",
    page: "局域网代理",
    ready: "[data-testid=lan-port]",
    after: (page) => page.getByRole("switch").click(),
  },
  {
    name: "tunnels",
    page: "端口转发",
    ready: "[data-testid=tunnel-row]",
    after: async (page) => {
      await page.locator("[data-testid=tunnel-target]").fill("db.internal.example");
      await page.locator("[data-testid=tunnel-add]").click();
    },
  },
  { name: "memory", page: "内存", ready: "[data-testid=memory-total]:not(:text('—'))" },
];
const openAccount = (page: Page) => page.locator("[data-testid=profile-button]").click();
const openProfileEditor = async (page: Page) => {
  await openAccount(page);
  await page.locator("[data-testid=profile-edit]").click();
};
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
const openFromSettings = async (page: Page, key: string) => {
  await openSettings(page);
  await page.locator("[data-testid=version]").waitFor();
  await page.locator(`button[data-page="${key}"]`).click();
};
const openPlans = (page: Page, language: Language) =>
  page.getByTestId("sidebar").getByRole("button", { name: translate("套餐", language), exact: true }).click();
const openPurchase = async (page: Page, language: Language) => {
  await openPlans(page, language);
  await page.locator(".plan-card", { hasText: "标准版" }).getByRole("button").click();
};
const openOrders = async (page: Page, language: Language) => {
  await openPlans(page, language);
  await page.locator("[data-testid=open-orders]").click();
};
const openOrderDetail = async (page: Page, language: Language) => {
  await openOrders(page, language);
  await page.locator(".order-row", { has: page.locator(".order-status-0") }).first().locator("button").last().click();
};
const openRecharge = (page: Page) => page.locator("[data-testid=wallet]").click();
const openRechargeQr = async (page: Page) => {
  await openRecharge(page);
  await page.locator("#recharge-amount").fill("88.8");
  await page.locator("[data-testid=recharge-dialog] [role=radio]").first().click();
  await page.locator("[data-testid=recharge-submit]").click();
};
const openNotices = (page: Page) => page.locator("[data-testid=notices-button]").click();
const openNoticeCategory = async (page: Page) => {
  await openNotices(page);
  await page.locator("[data-testid=notices-category-announcement]").click();
};
const openNotice = async (page: Page) => {
  await openNoticeCategory(page);
  await page.locator(".message-preview-card").first().click();
};
// A notice with one of the operator's help pictures, published once, its picture enlarged.
let pictureNotice: Promise<number> | undefined;
const openNoticePicture = async (page: Page) => {
  pictureNotice ??= helpPictureAddress(screensBackend().bridge).then((picture) =>
    operatorAdmin<number>(screensBackend().operator, "POST", "/notices", { kind: "announcement", title: "连接示意", body: `看图：\n\n![连接示意图](${picture})` }),
  );
  const id = await pictureNotice;
  await openNoticeCategory(page);
  await page.locator(`[data-notice-id='${id}']`).click();
  await page.locator(".messages-reading img[alt='连接示意图']").click();
};
const NOTICES_PAGES = [
  { name: "notice-picture", open: openNoticePicture, ready: "[data-testid=notice-image-preview] .support-image-frame[style*=aspect-ratio] img" },
  { name: "notices", open: openNotices, ready: ".messages-overview [data-testid=notices-category-marketing]" },
  { name: "notices-small", open: openNotices, ready: ".messages-overview [data-testid=notices-category-marketing]", viewport: SMALLEST },
  { name: "notices-list-small", open: openNoticeCategory, ready: ".message-preview-card", viewport: SMALLEST },
  { name: "notice-small", open: openNotice, ready: ".messages-reading .rich-text", viewport: SMALLEST },
];
const CONNECTED_READY = "[data-testid=power-button][data-on=true] .electric-logo canvas";
const openConnected = async (page: Page) => {
  await page.emulateMedia({ reducedMotion: "reduce" });
  if ((await page.locator("[data-testid=power-button][data-on=true]").count()) === 0) {
    // The suite's kernel runs on a port of its own for the traffic pages; connecting needs the
    // client's own, which the page starts for the selected line once none runs.
    await page.evaluate(() => fetch("http://ipc.localhost/core_stop", { method: "POST", body: "{}" }));
    await page.reload();
    await page.locator("[data-testid=power-button]:not([disabled])").click();
    await page.locator('[role=tab][data-mode="systemProxy"][data-active="true"]').waitFor();
  }
  await page.reload();
  await page.locator(CONNECTED_READY).waitFor();
  // The bolt's outline is analysed before its one frame is drawn.
  await page.waitForTimeout(1_500);
};
const COMMERCE_PAGES = [
  { name: "plans", open: openPlans, ready: ".plan-card .plan-description" },
  { name: "plans-small", open: openPlans, ready: ".plan-card .plan-description", viewport: SMALLEST },
  { name: "purchase-small", open: openPurchase, ready: "[data-testid=purchase-dialog] #purchase-coupon", viewport: SMALLEST },
  { name: "orders", open: openOrders, ready: ".order-row" },
  { name: "orders-small", open: openOrders, ready: ".order-row", viewport: SMALLEST },
  { name: "order-detail-small", open: openOrderDetail, ready: "[data-testid=order-detail] [role=radio][aria-checked=true]", viewport: SMALLEST },
  { name: "recharge", open: openRecharge, ready: "[data-testid=recharge-dialog] [role=radio][aria-checked=true]" },
  { name: "recharge-small", open: openRecharge, ready: "[data-testid=recharge-dialog] [role=radio][aria-checked=true]", viewport: SMALLEST },
  { name: "recharge-qr-small", open: openRechargeQr, ready: "[data-testid=recharge-qr]", viewport: SMALLEST },
];
const openInvite = (page: Page, language: Language) =>
  page.getByTestId("sidebar").getByRole("button", { name: translate("邀请", language), exact: true }).click();
const openTransfer = async (page: Page, language: Language) => {
  await openInvite(page, language);
  await page.locator("[data-testid=open-transfer]:not([disabled])").click();
  await page.locator("#commission-amount").fill("1000");
  await page.locator("[data-testid=confirm-transfer]").click();
};
// The operator's support widget stays on once turned on, so its pictures come last.
const openSupportWidget = async (page: Page) => {
  await operatorAdmin(screensBackend().operator, "POST", "/config", {
    settings: { support: { status: "online", external: { enabled: true, provider: "stand-in", key: "widget-key", extra: {} } } },
  });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.frameLocator("iframe[src*=external-widget]").locator("#launcher").click();
  await page.frameLocator("iframe[src*=external-widget]").locator("#greeting").waitFor();
};
const ACCOUNT_EXTRA_PAGES = [
  { name: "invite", open: openInvite, ready: ".commission-record" },
  { name: "invite-small", open: openInvite, ready: ".commission-record", viewport: SMALLEST },
  { name: "transfer-small", open: openTransfer, ready: "[data-testid=transfer-error]", viewport: SMALLEST },
  { name: "devices", open: (page: Page) => openFromSettings(page, "设备管理"), ready: ".device-compact-row" },
  { name: "devices-small", open: (page: Page) => openFromSettings(page, "设备管理"), ready: ".device-compact-row", viewport: SMALLEST },
  { name: "support-widget-small", open: openSupportWidget, ready: "iframe[src*=external-widget]", viewport: SMALLEST },
];
const openSupport = async (page: Page, language: Language) => {
  await page.getByTestId("sidebar").getByRole("button", { name: translate("联系客服", language), exact: true }).click();
  await page.locator('[data-testid=support-page][data-status="已连接"]').waitFor();
};
const openSupportAttach = async (page: Page, language: Language) => {
  await openSupport(page, language);
  await page.locator("[data-testid=support-attach]").click();
};
// A staff video in the list and a video waiting in the tray, each shown by its first frame's still.
const CLIP = join(REPO_ROOT, "ui", "web", "tests", "browser", "fixtures", "blue-clip.webm");
let clipSent = false;
const openSupportVideo = async (page: Page, language: Language) => {
  if (!clipSent) {
    const data = readFileSync(CLIP).toString("base64");
    await operatorAdmin(screensBackend().operator, "POST", "/support/attachment", { email: DEMO_ACCOUNT.email, name: "片段.webm", data, contentType: "video/webm" });
    clipSent = true;
  }
  await openSupport(page, language);
  await screensBackend().bridge.call("test.answer_open_dialogs", { paths: [CLIP] });
  await page.locator("[data-testid=support-attach]").click();
  await page.getByRole("menuitem", { name: translate("添加视频", language) }).click();
  await page.locator("[data-testid=inline-video] video[poster]").waitFor({ state: "attached" });
};
const SUPPORT_PAGES = [
  { name: "support", open: openSupport, ready: "[data-testid=support-message]" },
  { name: "support-small", open: openSupport, ready: "[data-testid=support-message]", viewport: SMALLEST },
  { name: "support-attach-small", open: openSupportAttach, ready: "[role=menuitem]", viewport: SMALLEST },
  { name: "support-video", open: openSupportVideo, ready: "[data-testid=tray-video][data-phase=ready]" },
  { name: "support-video-small", open: openSupportVideo, ready: "[data-testid=tray-video][data-phase=ready]", viewport: SMALLEST },
];
// The update pages come last, since a published release is offered on every page opened after it.
const openAdvertisements = async (page: Page) => {
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.account-ready")));
};
const checkUpdate = async (page: Page, release: unknown) => {
  await operatorAdmin(screensBackend().operator, "POST", "/release", { release });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.check-update")));
};
// A manual check while the start-up check runs is skipped: ask until one is answered.
const askUntilAnswered = async (page: Page) => {
  await operatorAdmin(screensBackend().operator, "POST", "/release", { release: null });
  await page.waitForFunction(
    () => document.querySelector("[data-testid=update-status]") !== null || void window.dispatchEvent(new CustomEvent("corvane.check-update")),
    undefined,
    { polling: 500 },
  );
};
const RELEASE = { version: "3.0.4", signature: "signed", force: false, notes: "修复已知问题，提升连接稳定性。\n优化线路切换速度。" };
const UPDATE_PAGES: { name: string; open: (page: Page) => Promise<unknown>; ready: string; viewport?: { width: number; height: number } }[] = [
  { name: "home-advertisements", open: openAdvertisements, ready: "[data-testid=advertisement-slide] img[src^='data:']" },
  { name: "home-advertisements-small", open: openAdvertisements, ready: "[data-testid=advertisement-slide] img[src^='data:']", viewport: SMALLEST },
  { name: "update-current-small", open: askUntilAnswered, ready: "[data-testid=update-status]:not(:empty)", viewport: SMALLEST },
  { name: "update-offer-small", open: (page) => checkUpdate(page, RELEASE), ready: ".update-dialog [data-testid=update-versions]", viewport: SMALLEST },
  { name: "update-forced-small", open: (page) => checkUpdate(page, { ...RELEASE, force: true }), ready: ".update-dialog [data-testid=update-versions]", viewport: SMALLEST },
];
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
  { name: "account", open: openAccount, ready: "[data-testid=account-overview] [data-testid=plan-name]" },
  { name: "account-small", open: openAccount, ready: "[data-testid=account-overview] [data-testid=plan-name]", viewport: SMALLEST },
  { name: "profile-editor-small", open: openProfileEditor, ready: "[data-testid=profile-save]", viewport: SMALLEST },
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
  // The advanced pages at the window's smallest size, where their rows wrap first.
  ...ADVANCED_SCREENS.map(({ name, page, ready, after }) => ({
    name: `advanced-${name}-small`,
    open: async (target: Page) => {
      await openSettings(target);
      await target.locator("[data-testid=version]").waitFor();
      await target.locator(`button[data-page="高级配置"]`).click();
      if (page !== "高级配置") await target.locator(`[data-advanced-page="高级配置"] button[data-page="${page}"]`).click();
      await target.locator(`[data-advanced-page="${page}"]`).waitFor();
      await after?.(target);
    },
    ready,
    viewport: SMALLEST,
  })),
  { name: "settings-small", open: openSettings, ready: "[data-testid=version]:not(:empty)", viewport: SMALLEST },
  {
    name: "settings-end-small",
    open: async (page) => {
      await openSettings(page);
      await page.locator("[data-testid=version]:not(:empty)").waitFor();
      await page.locator(".client-content-scroll").evaluate((element) => element.scrollTo({ top: element.scrollHeight }));
    },
    ready: "[data-action=check-update]",
    viewport: SMALLEST,
  },
  { name: "language", open: (page) => openFromSettings(page, "应用语言"), ready: "[role=radiogroup] [aria-checked=true]" },
  { name: "language-small", open: (page) => openFromSettings(page, "应用语言"), ready: "[role=radiogroup] [aria-checked=true]", viewport: SMALLEST },
  { name: "builtin-proxy", open: (page) => openFromSettings(page, "内置代理"), ready: "[data-proxy-id] [data-state=failed]" },
  { name: "builtin-proxy-small", open: (page) => openFromSettings(page, "内置代理"), ready: "[data-proxy-id] [data-state=failed]", viewport: SMALLEST },
  {
    name: "proxy-editor-small",
    open: async (page) => {
      await openFromSettings(page, "内置代理");
      await page.locator("[data-proxy-id]").first().waitFor();
      await page.locator("[data-testid=builtin-proxy-page][data-busy=false] [data-action=add-proxy]").click();
    },
    ready: "[role=dialog] #proxy-name",
    viewport: SMALLEST,
  },
  // Before the support widget's pictures, which turn the operator's outside chat on for the rest.
  ...SUPPORT_PAGES,
  ...COMMERCE_PAGES,
  ...ACCOUNT_EXTRA_PAGES,
  ...NOTICES_PAGES,
  // Last: connecting moves the kernel to the client's own port, which the traffic pages' download
  // does not follow. Still pictures: under reduced motion the drawings hold their first frame.
  { name: "home-connected", open: openConnected, ready: CONNECTED_READY },
  { name: "home-connected-small", open: openConnected, ready: CONNECTED_READY, viewport: SMALLEST },
  ...UPDATE_PAGES,
];
const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
const THEMES = ["light", "dark"] as const;

let backend: Backend;
const screensBackend = () => backend;

describe("screens", () => {
  let opened: OpenedPage;
  let streaming: { server: Server; port: number } | undefined;
  let download: Socket | undefined;

  beforeAll(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    backend = await startBackend({ accountLines: true });
    // The stand-in's own pages (the support widget) load with its certificate.
    opened = await openPage(pageOptionsFor(backend));
    // Every wait of the page ends on the state it waits for; only the test's own limit bounds it,
    // so a loaded machine makes the pictures slower, never missing.
    opened.page.setDefaultTimeout(0);
    // A kernel carrying a download, so the traffic views have something to show.
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    // The account's lines, so the home page and the line picker list them.
    await saveAccountLines(backend);
    const mixedPort = backend.bridge.kernelPort;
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
          await page.waitForFunction((wanted) => document.documentElement.lang === wanted, language);
          await target.open?.(page, language);
          await page.waitForSelector(target.ready, { state: "attached" });
          // Two animation frames: the last change is painted before the picture is taken.
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          await page.screenshot({ path: join(OUT_DIR, `${target.name}-${tag}-${theme}.png`), fullPage: true });
        });
      }
    }
  }
});
