import { clsx } from "clsx";
import { Fragment, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell } from "../bridge/bridge";
import { usePreferences } from "../preferences/PreferencesProvider";
import { dispatchPageEvent, PAGE_EVENTS } from "../bridge/events";
import { RechargeDialog } from "./plans/RechargeDialog";
import { loadPlans } from "./stores/plans";
import { Toast } from "../toast/Toast";
import { AccountScreen } from "./account/AccountScreen";
import { ConnectionsView } from "./connections/ConnectionsView";
import type { LevelFilter } from "./logs/entries";
import { PageHeader } from "./shell/PageHeader";
import { Sidebar } from "./shell/Sidebar";
import { Toolbar, type Profile } from "./shell/Toolbar";
import { WindowControls } from "./shell/WindowControls";
import { HomePage } from "./home/HomePage";
import { lazyPage } from "./lazyPage";
import { profileOf, useAccount } from "./stores/account";
import { useClient } from "./stores/connection";
import { NetworkProtectionToasts } from "./shell/NetworkProtectionToasts";
import { RECONNECT_FAILED_PREFIX, useLineRefresh } from "./stores/accountLines";
import { useProfile } from "./stores/profile";
import { displayName } from "./model/overview";
import { drawsWindowControls, startWindowDrag, useDesktopStatus, useWindowControls } from "./stores/desktop";
import {
  ACCOUNT,
  ADVANCED_PAGES,
  BUILTIN_PROXY,
  canGoBack,
  canGoForward,
  CONNECTIONS,
  currentPage,
  DEVICES,
  goBack,
  goForward,
  headerTitle,
  HELP,
  HOME,
  INITIAL_STACK,
  INVITE,
  isSettingsLike,
  LANGUAGE_PAGE,
  LINES_REQUEST,
  LOGS,
  MAINTENANCE,
  navigate,
  ORDERS,
  PLANS,
  SETTINGS,
  SUPPORT,
  type PageStack,
} from "./stores/navigation";
import { useKernelLog, useKernelLogPolling } from "./stores/kernelLog";
import { requestPageRefresh } from "./stores/pageRefresh";
import { useConnectionPolicy, useRouteMode } from "./stores/routeMode";
import { ProviderProxySync, useBuiltinProxyState } from "./stores/builtinProxy";
import { useExternalSupport } from "./stores/externalSupport";
import { ExternalSupportFrame } from "./shell/ExternalSupportFrame";
import { InviteScreen } from "./invite/InvitePage";
import { NotificationHub } from "./notices/NotificationHub";
import { NoticesDialog } from "./notices/NoticesDialog";
import { useNotices } from "./notices/useNotices";
import { AccelerationBackground } from "./effects/AccelerationBackground";
import { SupportPage } from "./support/SupportPage";
import { keepMessageMenuWhileShown } from "../windows/supportWindows";
import { TraySync } from "./shell/TraySync";
import { UpdateDialog } from "./shell/UpdateDialog";
import { HomeAdvertisements } from "./home/HomeAdvertisements";
import { refreshAdvertisements } from "./stores/advertisements";

// The first screen is the home page or the sign-in screen; every other page is fetched apart, when
// it is first opened or once the first screen is up, whichever comes first, so the window answers
// sooner and opening a page later seldom waits.
const advanced = lazyPage(() => import("./pages/advanced/AdvancedPages").then((m) => m.AdvancedPages));
const help = lazyPage(() => import("./help/HelpCentre").then((m) => m.HelpCentre));
const logs = lazyPage(() => import("./logs/LogsPage").then((m) => m.LogsPage));
const builtinProxy = lazyPage(() => import("./pages/BuiltinProxyPage").then((m) => m.BuiltinProxyPage));
const language = lazyPage(() => import("./pages/LanguagePage").then((m) => m.LanguagePage));
const maintenance = lazyPage(() => import("./pages/MaintenanceActions").then((m) => m.MaintenanceActions));
const settings = lazyPage(() => import("./pages/SettingsPage").then((m) => m.SettingsPage));
const plans = lazyPage(() => import("./plans/PlansScreen").then((m) => m.PlansScreen));
const devices = lazyPage(() => import("./devices/DevicesPage").then((m) => m.DevicesPage));
const laterPages = [advanced, help, logs, builtinProxy, language, maintenance, settings, plans, devices];
const { Page: AdvancedPages } = advanced;
const { Page: HelpCentre } = help;
const { Page: LogsPage } = logs;
const { Page: BuiltinProxyPage } = builtinProxy;
const { Page: LanguagePage } = language;
const { Page: MaintenanceActions } = maintenance;
const { Page: SettingsPage } = settings;
const { Page: PlansScreen } = plans;
const { Page: DevicesPage } = devices;
// How long after the first screen the other pages are fetched: late enough to leave the start-up
// work alone.
const PAGES_PRELOAD_DELAY_MS = 1_500;

export const ROUTES_REFRESH_EVENT = "nolvi.routes-refresh";
const SIGNED_OUT: Profile = { email: "", name: "", avatar: "", balance: null, plan: "" };

interface OpenPush {
  target?: { screen?: string; noticeId?: unknown };
}

// The main window's root: sidebar, toolbar or page header, and the page stack with its history.
// The window has no system frame, so the title areas are drag regions and the page draws the
// window buttons itself.
export default function MainApp() {
  const { t } = usePreferences();
  const client = useClient();
  const { status } = useDesktopStatus();
  const controlsShown = drawsWindowControls(status, insideShell());
  const windowState = useWindowControls(controlsShown);
  const routeMode = useRouteMode(useConnectionPolicy());
  const builtinProxy = useBuiltinProxyState();
  const { reconnectCurrent } = client;
  // New DNS settings reach the kernel at once: the current line reconnects with them applied.
  const applyDns = useCallback(() => reconnectCurrent(true), [reconnectCurrent]);
  // The pages that look at one line (its rules, a TUN check) get none under automatic selection.
  const selectedLineId = client.automatic ? null : (client.selectedNode?.id ?? null);

  useEffect(() => {
    const timer = setTimeout(() => {
      for (const page of laterPages) void page.preload().catch(() => undefined);
    }, PAGES_PRELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  // A support message's menu opens in a window of its own, made ahead of the first right click
  // while the window shows and closed while it is hidden. A warm-up that fails costs nothing but
  // that head start: the first menu tries again.
  useEffect(() => (insideShell() ? keepMessageMenuWhileShown() : undefined), []);

  const [stack, setStack] = useState<PageStack>(INITIAL_STACK);
  const [linePickerOpen, setLinePickerOpen] = useState(false);
  const [linesRefreshing, setLinesRefreshing] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState("");
  const [recharging, setRecharging] = useState(false);
  const content = useRef<HTMLDivElement>(null);
  const page = currentPage(stack);
  // The logs page's filters and pause live here, so they survive leaving the page.
  const [logSearch, setLogSearch] = useState("");
  const [logLevel, setLogLevel] = useState<LevelFilter>("all");
  const [logsPaused, setLogsPaused] = useState(false);
  const kernelLog = useKernelLog();
  useKernelLogPolling(kernelLog, page === LOGS && !logsPaused);

  // The account screen owns the session; the shell shows once someone is signed in, and until
  // the account screen has finished its start.
  const [accountStarted, setAccountStarted] = useState(false);
  const account = useAccount({ onInitialised: () => setAccountStarted(true) });
  const accountProfile = useProfile(account.signedIn ? account.me : null);
  const profile: Profile = account.signedIn
    ? {
        ...profileOf(account.me, account.sub),
        name: displayName(accountProfile.profile, account.me),
        avatar: accountProfile.profile.avatar,
      }
    : SIGNED_OUT;
  // The account's lines follow the operator; the connection store reloads them, or reconnects
  // the running line when its entry changed.
  const { reloadNodes } = client;
  const lineRefresh = useLineRefresh(account, {
    onUpdate: useCallback(async () => {
      await reloadNodes().catch((failure: unknown) => setRefreshError(failureText(failure)));
    }, [reloadNodes]),
    onRoutesRefreshed: useCallback(async () => {
      try {
        await reconnectCurrent(false);
      } catch (failure) {
        setRefreshError(`${RECONNECT_FAILED_PREFIX}${failureText(failure)}`);
      }
    }, [reconnectCurrent]),
    onRouteRefreshing: setLinesRefreshing,
  });
  const shellShown = account.signedIn || !accountStarted;
  const notices = useNotices();

  // A sign-in starts at the home page; a session restored at start-up keeps the page.
  const seen = useRef({ signedIn: account.signedIn, started: accountStarted });
  useEffect(() => {
    const was = seen.current;
    if (account.signedIn && !was.signedIn && was.started) {
      setStack(INITIAL_STACK);
      setLinePickerOpen(false);
    }
    seen.current = { signedIn: account.signedIn, started: accountStarted };
  }, [account.signedIn, accountStarted]);

  const open = useCallback((key: string) => {
    if (key === LINES_REQUEST) setLinePickerOpen(true);
    setStack((was) => navigate(was, key));
  }, []);

  // The operator's own support widget takes the place of the support page.
  const externalSupport = useExternalSupport();
  const widgetOn = externalSupport?.enabled === true;
  useEffect(() => {
    if (widgetOn && page === SUPPORT) open(HOME);
  }, [widgetOn, page, open]);
  const widget = widgetOn && externalSupport ? <ExternalSupportFrame support={externalSupport} /> : null;
  // The support chat stays mounted while other pages show, so its socket stays open; clearing the
  // support cache removes it until the page is opened again.
  const [supportCleared, setSupportCleared] = useState(false);
  useEffect(() => {
    const clear = () => setSupportCleared(true);
    window.addEventListener(PAGE_EVENTS.supportCacheClear, clear);
    return () => window.removeEventListener(PAGE_EVENTS.supportCacheClear, clear);
  }, []);
  useEffect(() => {
    if (page === SUPPORT) setSupportCleared(false);
  }, [page]);
  // A conversation on the support page takes the toolbar's place.
  const [supportConversation, setSupportConversation] = useState(false);
  const conversationShown = page === SUPPORT && supportConversation;

  // Leaving the home page closes the line picker; every page starts at its top, without the
  // feedback of the page before.
  const { clearFeedback, clearLatency } = client;
  const shownPage = useRef(page);
  useEffect(() => {
    if (page !== HOME) setLinePickerOpen(false);
    content.current?.scrollTo?.({ top: 0 });
    if (shownPage.current !== page) clearFeedback();
    shownPage.current = page;
  }, [page, clearFeedback]);

  // Signing out, or in as someone else, leaves no measurement of the previous account's lines.
  const accountEmail = profile.email;
  const measuredFor = useRef(accountEmail);
  useEffect(() => {
    const was = measuredFor.current;
    measuredFor.current = accountEmail;
    if (was !== "" && was !== accountEmail) void clearLatency();
  }, [accountEmail, clearLatency]);

  useEffect(() => {
    const revoked = () => open(ACCOUNT);
    const push = (event: Event) => {
      const detail = (event as CustomEvent<OpenPush>).detail;
      if (detail?.target?.screen === "support") open(SUPPORT);
      else notices.openAt(detail?.target?.noticeId);
    };
    // Plans are warm by the time someone opens them.
    const ready = () => {
      void loadPlans().catch(() => undefined);
      void refreshAdvertisements().catch(() => undefined);
    };
    window.addEventListener(PAGE_EVENTS.accountReady, ready);
    window.addEventListener("corvane.account-revoked", revoked);
    window.addEventListener("corvane.open-push", push);
    return () => {
      window.removeEventListener(PAGE_EVENTS.accountReady, ready);
      window.removeEventListener("corvane.account-revoked", revoked);
      window.removeEventListener("corvane.open-push", push);
    };
  }, [open, notices.openAt]);

  // After a payment the account, the connection status and the lines follow what was bought.
  const { refresh: refreshConnection } = client;
  const paid = useCallback(() => {
    dispatchPageEvent(PAGE_EVENTS.accountRefresh);
    void refreshConnection().catch(() => undefined);
    void reloadNodes().catch(() => undefined);
  }, [refreshConnection, reloadNodes]);
  const changePlansView = useCallback((view: "plans" | "orders") => open(view === "plans" ? PLANS : ORDERS), [open]);

  const refresh = useCallback(async () => {
    if (page === HOME) {
      // The line refresh clears the mark when it is done.
      setLinesRefreshing(true);
      setRefreshError("");
      window.dispatchEvent(new CustomEvent(ROUTES_REFRESH_EVENT));
      return;
    }
    if (refreshing) return;
    setRefreshError("");
    setRefreshing(true);
    try {
      const taken = await requestPageRefresh(page);
      if (!taken) await (page === LOGS ? kernelLog.load() : client.refresh());
    } catch (failure) {
      setRefreshError(failureText(failure));
    } finally {
      setRefreshing(false);
    }
  }, [page, refreshing, client, kernelLog]);

  const history = {
    canBack: canGoBack(stack),
    canForward: canGoForward(stack),
    onBack: () => setStack(goBack),
    onForward: () => setStack(goForward),
  };
  const settingsLike = isSettingsLike(page);
  const running = client.connected && !client.busy;
  const accelerating = page === HOME && client.connected;
  const controls = (floating: boolean) =>
    controlsShown ? (
      <WindowControls
        maximized={windowState.maximized}
        error={windowState.error}
        onAction={(action) => void windowState.act(action)}
        floating={floating}
      />
    ) : null;

  let body;
  if (page === SETTINGS) body = <SettingsPage onOpen={open} />;
  else if (page === LANGUAGE_PAGE) body = <LanguagePage />;
  else if (page === MAINTENANCE) body = <MaintenanceActions />;
  else if (page === BUILTIN_PROXY) body = <BuiltinProxyPage />;
  else if (page === CONNECTIONS) body = <ConnectionsView running={running} nodes={client.nodes} />;
  else if ((ADVANCED_PAGES as readonly string[]).includes(page))
    body = <AdvancedPages key={page} page={page} onOpen={open} nodeId={selectedLineId} onApplyDns={applyDns} />;
  else if (page === LOGS)
    body = (
      <LogsPage
        applicationName={account.brand.name}
        nodes={client.nodes}
        logs={kernelLog.logs}
        paused={logsPaused}
        onPause={setLogsPaused}
        onRefresh={() => void kernelLog.load()}
        search={logSearch}
        onSearch={setLogSearch}
        level={logLevel}
        onLevel={setLogLevel}
      />
    );
  else if (page === HELP) body = <HelpCentre brand={account.brand} />;
  else if (page === ACCOUNT) body = null;
  else if (page === DEVICES) body = <DevicesPage />;
  else if (page === INVITE || page === SUPPORT) body = null;
  else if (page === PLANS || page === ORDERS)
    body = <PlansScreen view={page === PLANS ? "plans" : "orders"} onViewChange={changePlansView} onPaid={paid} />;
  // The page stack holds only keys with a screen; the home page is the rest.
  else
    body = (
      <>
        <div className="mx-auto w-full max-w-[720px] pt-4">
          <HomeAdvertisements onNavigate={open} enabled={accountStarted} />
        </div>
        <HomePage
        client={client}
        refreshingRoutes={linesRefreshing}
        pickerOpen={linePickerOpen}
        onPickerOpenChange={setLinePickerOpen}
        noPlan={account.signedIn && !profile.plan}
        onPlans={() => open(PLANS)}
        />
      </>
    );

  // The tray and the update check work whether or not someone is signed in. The key keeps them
  // mounted when the layout changes around them (at start and at every sign-in and sign-out).
  const workers = (
    <Fragment key="workers">
      <TraySync brand={account.brand} client={client} onPage={open} />
      <UpdateDialog logo={account.brand.logo} name={account.brand.name} />
    </Fragment>
  );

  if (!shellShown) {
    return (
      <div className="app app-auth relative flex h-screen flex-col overflow-hidden bg-background text-foreground" data-page={ACCOUNT}>
        <div className="absolute inset-x-0 top-0 z-30 h-1.5" onMouseDown={startWindowDrag} data-drag-region aria-hidden="true" />
        <div className="client-content-scroll min-h-0 flex-1 overflow-y-auto px-5">
          <AccountScreen account={account} profile={accountProfile} lines={lineRefresh} windowControls={controls(false)} />
        </div>
        {widget}
        {workers}
      </div>
    );
  }

  return (
    <div
      className={clsx("app relative flex h-screen overflow-hidden bg-background text-foreground", accelerating && "acceleration-window")}
      data-page={page}
      data-line-picker={linePickerOpen ? "open" : "closed"}
    >
      {accelerating && <AccelerationBackground />}
      <ProviderProxySync />
      {workers}
      <NotificationHub email={profile.email} appName={account.brand.name} onItems={notices.setItems} onSupportUnread={notices.setSupportUnread} externalSupport={widgetOn} />
      <div className="absolute inset-x-0 top-0 z-30 h-1.5" onMouseDown={startWindowDrag} data-drag-region aria-hidden="true" />
      <Sidebar
        page={page}
        onNavigate={open}
        brand={account.brand}
        version={status?.version}
        trafficRunning={running}
        supportHidden={widgetOn}
        supportUnread={notices.supportUnread}
      />
      <main className={clsx("flex min-w-0 flex-1 flex-col", settingsLike && "settings-main", conversationShown && "support-main")}>
        {conversationShown ? (
          controls(true)
        ) : settingsLike ? (
          <>
            <PageHeader title={headerTitle(page)} history={history} trailing={<span className={controlsShown ? "w-28" : ""} />} />
            {controls(true)}
          </>
        ) : (
          <Toolbar
            page={page}
            routeMode={routeMode}
            refreshing={page === HOME ? linesRefreshing : refreshing}
            onRefresh={() => void refresh()}
            onNavigate={open}
            onRecharge={() => setRecharging(true)}
            profile={profile}
            unreadNotices={notices.unread}
            onNotices={() => notices.openAt(null)}
            builtinProxyEnabled={builtinProxy.configured && builtinProxy.enabled}
            windowControls={controls(false)}
          />
        )}
        <div ref={content} className={clsx(
            "client-content-scroll min-h-0 flex-1 overflow-y-auto px-5 pb-6",
            page === HOME && "home-content",
            // The floating window buttons sit above the conversation's header, not on it.
            conversationShown && controlsShown && "pt-10",
          )}>
          {refreshError && <Toast kind="error">{t(refreshError)}</Toast>}
          <NetworkProtectionToasts client={client} />
          {client.error && (page === HOME || page === LOGS) && <Toast kind="error" key={client.errorTold}>{t(client.error)}</Toast>}
          {kernelLog.error && page === LOGS && <Toast kind="error">{t(kernelLog.error)}</Toast>}
          {client.message && <Toast kind="success">{t(client.message)}</Toast>}
          {/* The route mode's news lives here rather than in its menu, which the toolbar takes
              away and brings back with every settings page. */}
          {routeMode.error && <Toast kind="error">{t(routeMode.error)}</Toast>}
          {routeMode.message && <Toast kind="success">{t(routeMode.message)}</Toast>}
          <div hidden={page !== ACCOUNT}>
            <AccountScreen account={account} profile={accountProfile} lines={lineRefresh} />
          </div>
          {account.signedIn && (
            <div hidden={page !== INVITE}>
              <InviteScreen key={profile.email} shown={page === INVITE} />
            </div>
          )}
          {account.signedIn && !widgetOn && !supportCleared && (
            <div hidden={page !== SUPPORT} className="h-full">
              <SupportPage key={profile.email} shown={page === SUPPORT} onConversation={setSupportConversation} />
            </div>
          )}
          <Suspense fallback={null}>{body}</Suspense>
        </div>
      </main>
      {widget}
      <NoticesDialog
        notices={notices.items}
        noticeId={notices.dialog.noticeId}
        open={notices.dialog.open}
        onClose={notices.close}
        email={profile.email}
        onRead={notices.markRead}
      />
      <RechargeDialog open={recharging} onClose={() => setRecharging(false)} onPaid={() => dispatchPageEvent(PAGE_EVENTS.accountRefresh)} />
    </div>
  );
}
