// The page routing: which screen the content area shows for the current page key. The first
// screen is the home page or the sign-in screen; every other page is fetched apart, when it is
// first opened or once the first screen is up, whichever comes first, so the window answers
// sooner and opening a page later seldom waits.
import { useEffect } from "react";
import type { Client } from "../stores/connection";
import type { KernelLog } from "../stores/kernelLog";
import type { LogFilters } from "./useLogFilters";
import type { Brand } from "../model/accountRules";
import { lazyPage } from "../lazyPage";
import { ConnectionsView } from "../connections/ConnectionsView";
import { HomePage } from "../home/HomePage";
import { HomeAdvertisements } from "../home/HomeAdvertisements";
import {
  ACCOUNT,
  ADVANCED_PAGES,
  BUILTIN_PROXY,
  CONNECTIONS,
  DEVICES,
  HELP,
  INVITE,
  LANGUAGE_PAGE,
  LOGS,
  MAINTENANCE,
  ORDERS,
  PLANS,
  SETTINGS,
  SUPPORT,
} from "../stores/navigation";

const advanced = lazyPage(() => import("../pages/advanced/AdvancedPages").then((m) => m.AdvancedPages));
const help = lazyPage(() => import("../help/HelpCentre").then((m) => m.HelpCentre));
const logs = lazyPage(() => import("../logs/LogsPage").then((m) => m.LogsPage));
const builtinProxy = lazyPage(() => import("../pages/BuiltinProxyPage").then((m) => m.BuiltinProxyPage));
const language = lazyPage(() => import("../pages/LanguagePage").then((m) => m.LanguagePage));
const maintenance = lazyPage(() => import("../pages/MaintenanceActions").then((m) => m.MaintenanceActions));
const settings = lazyPage(() => import("../pages/SettingsPage").then((m) => m.SettingsPage));
const plans = lazyPage(() => import("../plans/PlansScreen").then((m) => m.PlansScreen));
const devices = lazyPage(() => import("../devices/DevicesPage").then((m) => m.DevicesPage));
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

export function usePreloadLaterPages() {
  useEffect(() => {
    const timer = setTimeout(() => {
      for (const page of laterPages) void page.preload().catch(() => undefined);
    }, PAGES_PRELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
}

export interface PageBodyProps {
  page: string;
  client: Client;
  brand: Brand;
  kernelLog: KernelLog;
  logFilters: LogFilters;
  onOpen(key: string): void;
  // The pages that look at one line (its rules, a TUN check) get none under automatic selection.
  selectedLineId: string | null;
  onApplyDns(): Promise<boolean>;
  running: boolean;
  onPlansView(view: "plans" | "orders"): void;
  onPaid(): void;
  // The home page's parts.
  accountStarted: boolean;
  linesRefreshing: boolean;
  linePickerOpen: boolean;
  onLinePickerOpenChange(open: boolean): void;
  noPlan: boolean;
}

// The account, invitations and support screens stay mounted apart (see MainApp); the page stack
// holds only keys with a screen, and the home page is the rest.
export function PageBody(props: PageBodyProps) {
  const { page, client, onOpen } = props;
  if (page === SETTINGS) return <SettingsPage onOpen={onOpen} />;
  if (page === LANGUAGE_PAGE) return <LanguagePage />;
  if (page === MAINTENANCE) return <MaintenanceActions />;
  if (page === BUILTIN_PROXY) return <BuiltinProxyPage />;
  if (page === CONNECTIONS) return <ConnectionsView running={props.running} nodes={client.nodes} />;
  if ((ADVANCED_PAGES as readonly string[]).includes(page))
    return <AdvancedPages key={page} page={page} onOpen={onOpen} nodeId={props.selectedLineId} onApplyDns={props.onApplyDns} />;
  if (page === LOGS) {
    const { logFilters: filters, kernelLog } = props;
    return (
      <LogsPage
        applicationName={props.brand.name}
        nodes={client.nodes}
        logs={kernelLog.logs}
        paused={filters.paused}
        onPause={filters.setPaused}
        onRefresh={() => void kernelLog.load()}
        search={filters.search}
        onSearch={filters.setSearch}
        level={filters.level}
        onLevel={filters.setLevel}
      />
    );
  }
  if (page === HELP) return <HelpCentre brand={props.brand} />;
  if (page === ACCOUNT || page === INVITE || page === SUPPORT) return null;
  if (page === DEVICES) return <DevicesPage />;
  if (page === PLANS || page === ORDERS)
    return <PlansScreen view={page === PLANS ? "plans" : "orders"} onViewChange={props.onPlansView} onPaid={props.onPaid} />;
  return (
    <>
      <div className="mx-auto w-full max-w-[720px] pt-4">
        <HomeAdvertisements onNavigate={onOpen} enabled={props.accountStarted} />
      </div>
      <HomePage
        client={client}
        refreshingRoutes={props.linesRefreshing}
        pickerOpen={props.linePickerOpen}
        onPickerOpenChange={props.onLinePickerOpenChange}
        noPlan={props.noPlan}
        onPlans={() => onOpen(PLANS)}
      />
    </>
  );
}
