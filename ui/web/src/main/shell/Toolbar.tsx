import { clsx } from "clsx";
import { Bell, Moon, RefreshCw, Settings, ShieldCheck, Sun, Wallet } from "lucide-react";
import type { ReactNode } from "react";
import { Badge, countBadgeText } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { formatNumber } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { startWindowDrag } from "../stores/desktop";
import { HOME } from "../stores/navigation";
import type { RouteModeState } from "../stores/routeMode";
import { AccountAvatar } from "./AccountAvatar";
import { LanguageMenu } from "./LanguageMenu";
import { RouteModeMenu } from "./RouteModeMenu";

export interface Profile {
  email: string;
  name: string;
  avatar: string;
  balance: number | null;
  plan: string;
}

export interface ToolbarProps {
  page: string;
  routeMode: RouteModeState;
  refreshing: boolean;
  onRefresh: () => void;
  onNavigate: (page: string) => void;
  onRecharge: () => void;
  onNotices: () => void;
  profile: Profile;
  unreadNotices: number;
  builtinProxyEnabled: boolean;
  windowControls: ReactNode;
}

function displayName(profile: Profile): string {
  return profile.name || profile.email.split("@")[0] || "未登录";
}

export function Toolbar(props: ToolbarProps) {
  const { page, routeMode, refreshing, onRefresh, onNavigate, profile, unreadNotices, windowControls } = props;
  const { t, dark, locale, setPreference } = usePreferences();
  const home = page === HOME;
  const refreshLabel = home ? t("刷新线路") : t("刷新当前页面");
  const proxyLabel = props.builtinProxyEnabled ? t("内置代理已启用") : t("内置代理");
  const noticeLabel = unreadNotices > 0 ? t(`消息通知 · ${unreadNotices} 条未读`) : t("消息通知 · 暂无未读");
  const balance = profile.balance === null ? "—" : formatNumber(profile.balance / 100, locale, 2);

  return (
    <header className="flex h-14 shrink-0 items-center gap-1 px-3" onMouseDown={startWindowDrag} data-drag-region data-testid="toolbar">
      <Button
        variant="ghost"
        size="icon"
        aria-label={proxyLabel}
        className={clsx(props.builtinProxyEnabled && "text-accent")}
        onClick={() => onNavigate("内置代理")}
      >
        <ShieldCheck size={17} aria-hidden="true" />
      </Button>
      <RouteModeMenu state={routeMode} />
      <Button variant="ghost" size="icon" aria-label={refreshLabel} disabled={refreshing} onClick={onRefresh} data-testid="refresh">
        <RefreshCw size={17} aria-hidden="true" className={clsx(refreshing && "animate-spin")} />
      </Button>
      <div className="min-w-2 flex-1 self-stretch" data-testid="toolbar-gap" />
      <Button
        variant="ghost"
        className="h-9 max-w-40 px-2"
        aria-label={displayName(profile) === "未登录" ? t("未登录") : displayName(profile)}
        data-tooltip={profile.email || t("登录账号")}
        onClick={() => onNavigate("我的")}
        data-testid="profile-button"
      >
        <AccountAvatar email={profile.email} avatar={profile.avatar} className="size-6 text-[10px]" />
        <span className="hidden truncate md:inline">{t(displayName(profile))}</span>
      </Button>
      <Button variant="ghost" className="h-9 px-2" aria-label={t("余额充值")} data-tooltip={t("余额充值")} data-testid="wallet" onClick={props.onRecharge}>
        <Wallet size={17} aria-hidden="true" />
        {/* A narrow window drops the word, never the amount. */}
        <span className="tabular-nums whitespace-nowrap" data-testid="wallet-balance">
          <span className="hidden lg:inline">{t("余额 ¥")}</span>
          <span className="lg:hidden">¥</span>
          {balance}
        </span>
      </Button>
      <Button
        variant="ghost"
        size="icon"
        aria-label={dark ? t("切换白天模式") : t("切换暗黑模式")}
        onClick={() => setPreference("theme", dark ? "light" : "dark")}
      >
        {dark ? <Sun size={17} aria-hidden="true" /> : <Moon size={17} aria-hidden="true" />}
      </Button>
      <Button variant="ghost" size="icon" className="relative" aria-label={noticeLabel} onClick={props.onNotices} data-testid="notices-button">
        <Bell size={17} aria-hidden="true" />
        {unreadNotices > 0 && <Badge className="absolute top-0.5 right-0.5">{countBadgeText(unreadNotices)}</Badge>}
      </Button>
      {!home && <LanguageMenu />}
      <Button variant="ghost" size="icon" aria-label={t("设置")} data-testid="open-settings" onClick={() => onNavigate("设置")}>
        <Settings size={17} aria-hidden="true" />
      </Button>
      {windowControls}
    </header>
  );
}
