import { clsx } from "clsx";
import { Suspense, useCallback, useRef, useState } from "react";
import { dispatchPageEvent, PAGE_EVENTS } from "../bridge/events";
import { AccountScreen } from "./account/AccountScreen";
import { InviteScreen } from "./invite/InvitePage";
import { NotificationHub } from "./notices/NotificationHub";
import { useNotices } from "./notices/useNotices";
import { AccelerationLayer, ACCELERATION_CLASS } from "./root/AccelerationLayer";
import { DragBar } from "./root/DragBar";
import { MainHeader } from "./root/MainHeader";
import { PageBody, usePreloadLaterPages } from "./root/PageBody";
import { PageToasts } from "./root/PageToasts";
import { RootDialogs, workers } from "./root/RootWindows";
import { useLogFilters } from "./root/useLogFilters";
import { usePageArrival, usePageStack } from "./root/usePageStack";
import { useSignedInAccount } from "./root/useSignedInAccount";
import { useSupportMount } from "./root/useSupportMount";
import { useRefreshMarks, useToolbarRefresh } from "./root/useToolbarRefresh";
import { useWindowButtons } from "./root/useWindowButtons";
import { useMessageMenuWarmUp, useWindowEvents } from "./root/useWindowEvents";
import { ExternalSupportFrame } from "./shell/ExternalSupportFrame";
import { Sidebar } from "./shell/Sidebar";
import { ProviderProxySync, useBuiltinProxyState } from "./stores/builtinProxy";
import { useClient } from "./stores/connection";
import { useKernelLog, useKernelLogPolling } from "./stores/kernelLog";
import { ACCOUNT, HOME, INVITE, isSettingsLike, LOGS, ORDERS, PLANS, SUPPORT } from "./stores/navigation";
import { useConnectionPolicy, useRouteMode } from "./stores/routeMode";
import { SupportPage } from "./support/SupportPage";

// The main window's root: sidebar, toolbar or page header, and the page stack with its history.
// Its concerns live in root/: the page routing (PageBody), the page stack, the account it holds,
// the toolbar's refresh, the support chat's mount, the window events, the dialogs and workers,
// and the window buttons the frameless window draws itself.
export default function MainApp() {
  const client = useClient();
  const buttons = useWindowButtons();
  const routeMode = useRouteMode(useConnectionPolicy());
  const builtinProxy = useBuiltinProxyState();
  const { reconnectCurrent, reloadNodes, refresh: refreshConnection, clearFeedback } = client;
  // New DNS settings reach the kernel at once: the current line reconnects with them applied.
  const applyDns = useCallback(() => reconnectCurrent(true), [reconnectCurrent]);

  usePreloadLaterPages();
  useMessageMenuWarmUp();

  const [recharging, setRecharging] = useState(false);
  const content = useRef<HTMLDivElement>(null);
  const kernelLog = useKernelLog();
  const logFilters = useLogFilters();

  const marks = useRefreshMarks();
  const { account, accountStarted, accountProfile, profile, lineRefresh, shellShown } = useSignedInAccount(client, {
    onError: marks.setError,
    onRouteRefreshing: marks.setLinesRefreshing,
  });
  const notices = useNotices();
  const stack = usePageStack(account.signedIn, accountStarted);
  const { page, open } = stack;
  const refresh = useToolbarRefresh(page, client, kernelLog, marks);
  useKernelLogPolling(kernelLog, page === LOGS && !logFilters.paused);
  const support = useSupportMount(page, open);
  usePageArrival(page, content, stack.setLinePickerOpen, clearFeedback);
  useWindowEvents(open, notices.openAt);

  // After a payment the account, the connection status and the lines follow what was bought.
  const paid = useCallback(() => {
    dispatchPageEvent(PAGE_EVENTS.accountRefresh);
    void refreshConnection().catch(() => undefined);
    void reloadNodes().catch(() => undefined);
  }, [refreshConnection, reloadNodes]);
  const changePlansView = useCallback((view: "plans" | "orders") => open(view === "plans" ? PLANS : ORDERS), [open]);

  const running = client.connected && !client.busy;
  const accelerating = page === HOME && client.connected;
  const widget = support.externalSupport ? <ExternalSupportFrame support={support.externalSupport} /> : null;
  const mounted = workers(account.brand, client, open);

  if (!shellShown) {
    return (
      <div className="app app-auth relative flex h-screen flex-col overflow-hidden bg-background text-foreground" data-page={ACCOUNT}>
        <DragBar />
        <div className="client-content-scroll min-h-0 flex-1 overflow-y-auto px-5">
          <AccountScreen account={account} profile={accountProfile} lines={lineRefresh} windowControls={buttons.controls(false)} />
        </div>
        {widget}
        {mounted}
      </div>
    );
  }

  const settingsLike = isSettingsLike(page);
  const { conversationShown } = support;
  return (
    <div
      className={clsx("app relative flex h-screen overflow-hidden bg-background text-foreground", accelerating && ACCELERATION_CLASS)}
      data-page={page}
      data-line-picker={stack.linePickerOpen ? "open" : "closed"}
    >
      <AccelerationLayer on={accelerating} />
      <ProviderProxySync />
      {mounted}
      <NotificationHub email={profile.email} appName={account.brand.name} onItems={notices.setItems} onSupportUnread={notices.setSupportUnread} externalSupport={support.widgetOn} />
      <DragBar />
      <Sidebar
        page={page}
        onNavigate={open}
        brand={account.brand}
        version={buttons.status?.version}
        trafficRunning={running}
        supportHidden={support.widgetOn}
        supportUnread={notices.supportUnread}
      />
      <main className={clsx("flex min-w-0 flex-1 flex-col", settingsLike && "settings-main", conversationShown && "support-main")}>
        <MainHeader
          mode={conversationShown ? "conversation" : settingsLike ? "settings" : "toolbar"}
          page={page}
          history={stack.history}
          controlsShown={buttons.shown}
          controls={buttons.controls}
          toolbar={{
            routeMode,
            refreshing: refresh.refreshing,
            onRefresh: () => void refresh.refresh(),
            onNavigate: open,
            onRecharge: () => setRecharging(true),
            profile,
            unreadNotices: notices.unread,
            onNotices: () => notices.openAt(null),
            builtinProxyEnabled: builtinProxy.configured && builtinProxy.enabled,
          }}
        />
        <div ref={content} className={clsx(
            "client-content-scroll min-h-0 flex-1 overflow-y-auto px-5 pb-6",
            page === HOME && "home-content",
            // The floating window buttons sit above the conversation's header, not on it.
            conversationShown && buttons.shown && "pt-10",
          )}>
          <PageToasts page={page} refreshError={marks.error} client={client} kernelLog={kernelLog} routeMode={routeMode} />
          <div hidden={page !== ACCOUNT}>
            <AccountScreen account={account} profile={accountProfile} lines={lineRefresh} />
          </div>
          {account.signedIn && (
            <div hidden={page !== INVITE}>
              <InviteScreen key={profile.email} shown={page === INVITE} />
            </div>
          )}
          {account.signedIn && support.chatMounted && (
            <div hidden={page !== SUPPORT} className="h-full">
              <SupportPage key={profile.email} shown={page === SUPPORT} onConversation={support.setConversation} />
            </div>
          )}
          <Suspense fallback={null}>
            <PageBody
              page={page}
              client={client}
              brand={account.brand}
              kernelLog={kernelLog}
              logFilters={logFilters}
              onOpen={open}
              selectedLineId={client.automatic ? null : (client.selectedNode?.id ?? null)}
              onApplyDns={applyDns}
              running={running}
              onPlansView={changePlansView}
              onPaid={paid}
              accountStarted={accountStarted}
              linesRefreshing={marks.linesRefreshing}
              linePickerOpen={stack.linePickerOpen}
              onLinePickerOpenChange={stack.setLinePickerOpen}
              noPlan={account.signedIn && !profile.plan}
            />
          </Suspense>
        </div>
      </main>
      {widget}
      <RootDialogs notices={notices} email={profile.email} recharging={recharging} onRechargeClose={() => setRecharging(false)} />
    </div>
  );
}
