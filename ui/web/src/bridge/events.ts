// Names of the events the front end exchanges, in one place so that a sender and its
// listeners cannot drift apart.

// From the backend (delivered through the bridge).
export const BACKEND_EVENTS = {
  networkRecoveryError: "network-recovery-error",
  systemProxyReleased: "system-proxy-released",
  // The user stopped the connection outside the page (the tray's stop, quitting).
  userStop: "connection-user-stop",
  trayAction: "corvane-tray-action",
  updateProgress: "update-progress",
  nativePush: "corvane.native-push",
  // A click on a notification the page showed, with the data it was shown with.
  notificationAction: "shell.notification.action-performed",
  // A window other than the receiver was destroyed: {label}.
  windowDestroyed: "shell.window.destroyed",
} as const;

// Between the main window and the support windows (through the shell's event commands).
export const WINDOW_EVENTS = {
  supportMenuOpen: "support-menu-open",
  supportMenuPing: "support-menu-ping",
  supportMenuReady: "support-menu-ready",
  supportMenuResult: "support-menu-result",
  supportMenuClosed: "support-menu-closed",
  supportOverlayOpen: "support-overlay-open",
  supportOverlayReady: "support-overlay-ready",
} as const;

// Between the screens of one page, as plain events on `window`.
export const PAGE_EVENTS = {
  pageRefresh: "corvane.page-refresh",
  connectionPolicy: "corvane.connection-policy",
  helpContent: "corvane.help-content",
  sessionRevoked: "corvane.session-revoked",
  accountRevoked: "corvane.account-revoked",
  accountReady: "corvane.account-ready",
  accountRefresh: "corvane.account-refresh",
  networkStatusRefresh: "corvane.network-status-refresh",
  subscriptionsUpdated: "corvane.subscriptions-updated",
  ruleSource: "corvane.rule-source",
  advancedSettings: "corvane.advanced-settings",
  updatePush: "corvane.update-push",
  checkUpdate: "corvane.check-update",
  openPush: "corvane.open-push",
  notificationsStatus: "corvane.notifications-status",
  notificationsRefresh: "corvane.notifications-refresh",
  proxyPolicy: "corvane.proxy-policy",
  proxyChanged: "corvane.proxy-changed",
  builtinProxyChanged: "corvane.builtin-proxy-changed",
  supportPolicyRefresh: "corvane.support-policy-refresh",
  supportCacheClear: "corvane.support-cache-clear",
  routesRefresh: "nolvi.routes-refresh",
} as const;

export type PageEventName = (typeof PAGE_EVENTS)[keyof typeof PAGE_EVENTS];

export function dispatchPageEvent(name: PageEventName, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function onPageEvent<T = unknown>(name: PageEventName, handler: (detail: T) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<T>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

export interface PageRefreshDetail {
  page: string;
  tasks: Promise<unknown>[];
}

// Asks the screens registered for `page` to refresh; resolves once every answer has settled,
// with whether any screen answered at all.
export async function requestPageRefresh(page: string): Promise<boolean> {
  const detail: PageRefreshDetail = { page, tasks: [] };
  dispatchPageEvent(PAGE_EVENTS.pageRefresh, detail);
  await Promise.allSettled(detail.tasks);
  return detail.tasks.length > 0;
}

// A screen's side of the refresh request: runs `refresh` when its page is asked for.
export function onPageRefresh(page: string, refresh: () => Promise<unknown>): () => void {
  return onPageEvent<PageRefreshDetail>(PAGE_EVENTS.pageRefresh, (detail) => {
    if (detail?.page === page && Array.isArray(detail.tasks)) detail.tasks.push(refresh());
  });
}
