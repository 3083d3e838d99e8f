// The front end's screens as the screen pictures (tests/screens) and the language test
// (tests/browser/languages.client-port.test.ts) walk them: how each page, dialog and extra window
// is reached against the real backend and the operator stand-in, what shows once it has loaded, and
// the backend set up so that every view has something to show.
import { readFileSync } from "node:fs";
import type { Server } from "node:http";
import type { Socket } from "node:net";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { DEMO_ACCOUNT, operatorAdmin, REPO_ROOT, startBackend, type Backend } from "./backend";
import type { OpenedPage } from "./chromium";
import { saveAccountLines } from "./lines";
import { helpPictureAddress } from "./operatorPictures";
import { changedShare, withAndWithout } from "./pictures";
import { directKernelConfig, downloadThrough, streamingOrigin } from "./traffic";

export const PREFERENCES_KEY = "corvane.ui-preferences.v1";
export const LANGUAGES = [
  { language: "zh-CN", tag: "zh" },
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;
export const THEMES = ["light", "dark"] as const;
export type Theme = (typeof THEMES)[number];

// Each page: how to reach it from the start page and what shows once it has loaded. Screens add
// their pages here.
export const SMALLEST = { width: 820, height: 580 };
export const REGULAR = { width: 1120, height: 740 };

export interface Screen {
  name: string;
  // How to reach it from the start page (the backend is the one the page runs against).
  open?: (page: Page, language: Language, backend: Backend) => Promise<unknown>;
  // What shows once it has loaded.
  ready: string;
  viewport?: { width: number; height: number };
}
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
// The user's button takes the account's nickname when the profile comes, which moves it: the press
// goes to the button itself wherever it then stands.
const openAccount = (page: Page) => page.locator("[data-testid=profile-button]").dispatchEvent("click");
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
// A notice with one of the operator's help pictures, published once per backend, its picture
// enlarged.
const pictureNotices = new Map<Backend, Promise<number>>();
const openNoticePicture = async (page: Page, _language: Language, backend: Backend) => {
  if (!pictureNotices.has(backend))
    pictureNotices.set(
      backend,
      helpPictureAddress(backend.bridge).then((picture) =>
        operatorAdmin<number>(backend.operator, "POST", "/notices", { kind: "announcement", title: "连接示意", body: `看图：\n\n![连接示意图](${picture})` }),
      ),
    );
  const id = await pictureNotices.get(backend)!;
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
  // The bolt's outline is analysed before its one frame is drawn: until then the canvas adds
  // nothing to the button's picture.
  const power = page.getByTestId("power-button");
  while (changedShare(...(await withAndWithout(page, power, CONNECTED_READY))) <= 0.02) await page.waitForTimeout(100);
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
const openSupportWidget = async (page: Page, _language: Language, backend: Backend) => {
  await operatorAdmin(backend.operator, "POST", "/config", {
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
  // The entry's name carries the unread count on its icon when staff have written: it is found by
  // its label.
  const label = page.getByText(translate("联系客服", language), { exact: true });
  await page.getByTestId("sidebar").getByRole("button").filter({ has: label }).click();
  await page.locator('[data-testid=support-page][data-status="已连接"]').waitFor();
};
const openSupportAttach = async (page: Page, language: Language) => {
  await openSupport(page, language);
  await page.locator("[data-testid=support-attach]").click();
};
// A staff video in the list and a video waiting in the tray, each shown by its first frame's still.
const CLIP = join(REPO_ROOT, "ui", "web", "tests", "browser", "fixtures", "blue-clip.webm");
// The backends whose operator has sent the clip already.
const clipSent = new WeakSet<Backend>();
const openSupportVideo = async (page: Page, language: Language, backend: Backend) => {
  if (!clipSent.has(backend)) {
    const data = readFileSync(CLIP).toString("base64");
    await operatorAdmin(backend.operator, "POST", "/support/attachment", { email: DEMO_ACCOUNT.email, name: "片段.webm", data, contentType: "video/webm" });
    clipSent.add(backend);
  }
  await openSupport(page, language);
  await backend.bridge.call("test.answer_open_dialogs", { paths: [CLIP] });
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
const checkUpdate = async (page: Page, backend: Backend, release: unknown) => {
  await operatorAdmin(backend.operator, "POST", "/release", { release });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvane.check-update")));
};
// A manual check while the start-up check runs is skipped: ask until one is answered.
const askUntilAnswered = async (page: Page, _language: Language, backend: Backend) => {
  await operatorAdmin(backend.operator, "POST", "/release", { release: null });
  await page.waitForFunction(
    () => document.querySelector("[data-testid=update-status]") !== null || void window.dispatchEvent(new CustomEvent("corvane.check-update")),
    undefined,
    { polling: 500 },
  );
};
const RELEASE = { version: "3.0.4", signature: "signed", force: false, notes: "修复已知问题，提升连接稳定性。\n优化线路切换速度。" };
const UPDATE_PAGES: Screen[] = [
  { name: "home-advertisements", open: openAdvertisements, ready: "[data-testid=advertisement-slide] img[src^='data:']" },
  { name: "home-advertisements-small", open: openAdvertisements, ready: "[data-testid=advertisement-slide] img[src^='data:']", viewport: SMALLEST },
  { name: "update-current-small", open: askUntilAnswered, ready: "[data-testid=update-status]:not(:empty)", viewport: SMALLEST },
  { name: "update-offer-small", open: (page, _language, backend) => checkUpdate(page, backend, RELEASE), ready: ".update-dialog [data-testid=update-versions]", viewport: SMALLEST },
  { name: "update-forced-small", open: (page, _language, backend) => checkUpdate(page, backend, { ...RELEASE, force: true }), ready: ".update-dialog [data-testid=update-versions]", viewport: SMALLEST },
];
export const MAIN_SCREENS: Screen[] = [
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

export interface ScreensBackend {
  backend: Backend;
  stop(): Promise<void>;
}

// The backend the main window's screens run against: the demo account signed in with its lines,
// and a kernel carrying a download, so the traffic views have something to show.
export async function startScreensBackend(): Promise<ScreensBackend> {
  const backend = await startBackend({ accountLines: true });
  let streaming: { server: Server; port: number } | undefined;
  let download: Socket | undefined;
  const stop = async () => {
    download?.destroy();
    await backend.bridge.call("core_stop").catch(() => undefined);
    if (streaming) await new Promise((resolve) => streaming!.server.close(resolve));
    await backend.stop();
  };
  try {
    await backend.bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await backend.bridge.call("account_request", { action: "config", payload: {} });
    // The account's lines, so the home page and the line picker list them.
    await saveAccountLines(backend);
    const mixedPort = backend.bridge.kernelPort;
    await backend.bridge.call("core_start", { engine: "pelk", config: JSON.stringify(directKernelConfig(mixedPort)) });
    streaming = await streamingOrigin();
    download = await downloadThrough(mixedPort, "127.0.0.1", streaming.port);
  } catch (error) {
    await stop();
    throw error;
  }
  return { backend, stop };
}

// The page with its preferences stored, as the window starts in that language and theme.
// A page already showing the origin stores them where it is and loads the address once: the
// page it leaves saves its preferences only when they change, never on its way out.
export async function startIn(page: Page, address: string, language: Language, theme: Theme): Promise<void> {
  const target = new URL(address);
  const here = page.url().startsWith("http") ? new URL(page.url()) : undefined;
  // An address with a fragment could be reached without a load.
  const storedHere = here?.origin === target.origin && target.hash === "";
  if (!storedHere) await page.goto(address);
  await page.evaluate(
    ([key, record]) => localStorage.setItem(key, record),
    [PREFERENCES_KEY, JSON.stringify({ theme, language, languageSource: "manual", notifications: false })] as const,
  );
  if (storedHere) await page.goto(address);
  else await page.reload();
  await page.waitForFunction((wanted) => document.documentElement.lang === wanted, language);
}

// Two animation frames: the last change is painted.
export const painted = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

// The toolbar once the page knows the account: who is signed in and the balance. Until then the
// user's button and the wallet change their width, and a press aimed at a button of the toolbar
// can land beside it.
export const accountShown = (page: Page) =>
  page.waitForFunction(
    () =>
      (document.querySelector("[data-testid=profile-button]")?.getAttribute("data-tooltip") ?? "").includes("@") &&
      /\d/.test(document.querySelector("[data-testid=wallet-balance]")?.textContent ?? ""),
  );

// One of the main window's screens, started afresh in a language and theme and shown.
export async function showScreen(opened: OpenedPage, screen: Screen, language: Language, theme: Theme, backend: Backend): Promise<void> {
  const { page, origin } = opened;
  await page.setViewportSize(screen.viewport ?? REGULAR);
  await startIn(page, `${origin}/`, language, theme);
  await accountShown(page);
  await painted(page);
  await screen.open?.(page, language, backend);
  await page.waitForSelector(screen.ready, { state: "attached" });
  await painted(page);
}

// The support chat's extra windows, each page opened as its window's label against the test bridge,
// which hands it the request the main window would send.
export const MENU_WINDOW = "support-player-menu-cached";
export const MEDIA_WINDOW = "support-player-prepared";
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

export interface WindowShot {
  name: string;
  label: string;
  address: string;
  viewport: { width: number; height: number };
  show: (page: Page, language: Language) => Promise<unknown>;
  ready: string;
}

// What the main window does: make the window (the test bridge's shell keeps it so events reach
// it) and send it a request.
export async function send(page: Page, target: string, event: string, payload: unknown) {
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

export const WINDOW_SHOTS: WindowShot[] = [
  {
    name: "support-menu",
    label: MENU_WINDOW,
    address: "/index.html?supportMenu=warm",
    viewport: { width: 360, height: 470 },
    show: (page) => send(page, MENU_WINDOW, "support-menu-open", MENU_REQUEST),
    ready: ".support-message-actions [role=menuitem]",
  },
  {
    name: "support-menu-picker",
    label: MENU_WINDOW,
    address: "/index.html?supportMenu=warm",
    viewport: { width: 360, height: 470 },
    show: async (page, language) => {
      await send(page, MENU_WINDOW, "support-menu-open", MENU_REQUEST);
      await page.getByRole("button", { name: translate("更多表情", language) }).click();
    },
    ready: ".support-emoji-ready .support-emoji-grid button",
  },
  {
    name: "media-viewer",
    label: MEDIA_WINDOW,
    address: "/index.html?player=video&warm=1",
    viewport: { width: 1120, height: 740 },
    show: (page) => send(page, MEDIA_WINDOW, "support-overlay-open", { kind: "image", attachment: "a1", name: "picture.png", src: PICTURE }),
    ready: ".support-image-frame[style*=aspect-ratio]",
  },
  {
    name: "media-viewer-error",
    label: MEDIA_WINDOW,
    address: "/index.html?player=video&warm=1",
    viewport: { width: 1120, height: 740 },
    show: (page) => send(page, MEDIA_WINDOW, "support-overlay-open", { kind: "video", attachment: "missing", name: "clip.mp4" }),
    ready: "[role=alert]",
  },
];

// The window's page listens once its event stream is open.
export async function windowListening(backend: Backend, label: string, page: Page): Promise<void> {
  for (;;) {
    const open = (await backend.bridge.call("test.open_streams", { window: label })) as number;
    if (open > 0) return;
    await page.waitForTimeout(50);
  }
}

// The sign-in screen (signed out): sign-in, registration with its captcha dialog, password reset.
export const SIGNED_OUT_READY = "#account-email:not([disabled]), #account-email-prefix:not([disabled])";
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

export const SIGNED_OUT_SCREENS: { name: string; open?: (page: Page) => Promise<unknown>; viewport: typeof REGULAR }[] = [
  { name: "sign-in", viewport: REGULAR },
  { name: "sign-in-small", viewport: SMALLEST },
  { name: "register", open: register, viewport: REGULAR },
  { name: "register-small", open: register, viewport: SMALLEST },
  { name: "captcha", open: captcha, viewport: REGULAR },
  { name: "captcha-small", open: captcha, viewport: SMALLEST },
  { name: "forgot-small", open: forgot, viewport: SMALLEST },
];

// The backend of the signed-out screens: nobody signed in, and an operator that asks for the
// captcha and names its terms.
export async function startSignedOutBackend(): Promise<Backend> {
  const backend = await startBackend({ signIn: false });
  try {
    await operatorAdmin(backend.operator, "POST", "/guest", {
      is_captcha: 1,
      app_url: backend.operator.origin,
      turnstile_site_key: "stand-in-site-key",
    });
    await operatorAdmin(backend.operator, "POST", "/config", { settings: { terms_url: "https://www.lanfan.example/terms" } });
  } catch (error) {
    await backend.stop();
    throw error;
  }
  return backend;
}
