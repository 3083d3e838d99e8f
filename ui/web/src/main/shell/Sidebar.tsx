import { clsx } from "clsx";
import { CircleHelp, Gift, Headphones, Package, Rocket, User, Zap, type LucideIcon } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { ConnectionsView } from "../connections/ConnectionsView";
import { BrandLogo } from "./BrandLogo";
import { FALLBACK_VERSION, startWindowDrag } from "../stores/desktop";
import { requestManualCheck, useAvailableUpdate } from "../stores/updates";
import { Badge, countBadgeText } from "../../components/ui/badge";
import { ACCOUNT, HELP, HOME, INVITE, ORDERS, PLANS, SUPPORT } from "../stores/navigation";
import { Button } from "../../components/ui/button";

export const CHECK_UPDATE_EVENT = "corvane.check-update";

interface Entry {
  page: string;
  icon: LucideIcon;
  also?: string;
}

const MAIN: Entry[] = [
  { page: HOME, icon: Rocket },
  { page: PLANS, icon: Package, also: ORDERS },
  { page: INVITE, icon: Gift },
  { page: ACCOUNT, icon: User },
];
const SUPPORT_ENTRIES: Entry[] = [
  { page: HELP, icon: CircleHelp },
  { page: SUPPORT, icon: Headphones },
];

export interface SidebarProps {
  page: string;
  onNavigate: (page: string) => void;
  brand: { name: string; logo: string };
  version: string | undefined;
  trafficRunning: boolean;
  // The operator's own support widget replaces the support page.
  supportHidden?: boolean;
  // Unread staff messages of the support chat, shown on its entry.
  supportUnread: number;
}

export function Sidebar({ page, onNavigate, brand, version, trafficRunning, supportHidden = false, supportUnread }: SidebarProps) {
  const { t } = usePreferences();
  const nav = useRef<HTMLElement>(null);
  const [marker, setMarker] = useState<{ top: number; height: number } | null>(null);
  const shownVersion = (version || FALLBACK_VERSION).replace(/^v/i, "");
  // A newer version the last check found stays announced here, also once its offer was put off.
  const available = useAvailableUpdate();
  const versionLabel = available ? t(`发现新版本 ${available}，点击更新`) : t("检查更新");

  // The selection marker follows the selected button; it is measured again on resize and once
  // the fonts are in, which changes the buttons' heights.
  useLayoutEffect(() => {
    const measure = () => {
      const selected = nav.current?.querySelector<HTMLElement>("[aria-current=page]");
      setMarker(selected ? { top: selected.offsetTop, height: selected.offsetHeight } : null);
    };
    measure();
    window.addEventListener("resize", measure);
    let live = true;
    void document.fonts?.ready.then(() => live && measure());
    return () => {
      live = false;
      window.removeEventListener("resize", measure);
    };
  }, [page]);

  const button = (entry: Entry) => {
    const selected = page === entry.page || page === entry.also;
    const Icon = entry.icon;
    return (
      <Button variant="plain"
        key={entry.page}
        aria-current={selected ? "page" : undefined}
        onClick={() => onNavigate(entry.page)}
        className={clsx(
          "relative z-10 flex h-10 w-full items-center gap-3 rounded-lg px-3 text-sm transition-colors",
          selected ? "font-semibold text-accent" : "text-muted-foreground hover:text-foreground",
        )}
      >
        {/* The count stands on the icon's corner, so the label keeps the whole row's width. */}
        <span className="relative flex shrink-0">
          <Icon size={17} aria-hidden="true" />
          {entry.page === SUPPORT && supportUnread > 0 && (
            <Badge className="absolute -top-2 -right-2.5" aria-label={t(`客服未读消息 ${supportUnread} 条`)} data-testid="support-unread">
              {countBadgeText(supportUnread)}
            </Badge>
          )}
        </span>
        <span className="min-w-0 flex-1 truncate text-left">{t(entry.page)}</span>
      </Button>
    );
  };

  return (
    <aside className="flex w-52 shrink-0 flex-col border-r border-border bg-surface/60 px-3 pb-3" data-testid="sidebar">
      <div className="flex h-14 shrink-0 items-center gap-2 px-1" onMouseDown={startWindowDrag} data-drag-region>
        <BrandLogo
          logo={brand.logo}
          className="size-8 shrink-0 rounded-lg object-contain"
          fallback={
            <span className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-accent text-accent-foreground">
              <Zap size={17} aria-hidden="true" />
            </span>
          }
        />
        <span className="line-clamp-2 min-w-0 flex-1 text-xs leading-tight font-semibold break-words" data-testid="brand-name">
          {t(brand.name)}
        </span>
        <Button variant="plain"
          className="shrink-0 rounded-md px-1 py-0.5 text-[11px] text-muted-foreground hover:bg-muted"
          aria-label={versionLabel}
          data-tooltip={versionLabel}
          onClick={requestManualCheck}
        >
          v{shownVersion}
        </Button>
        {available && (
          <Button variant="plain"
            className="shrink-0 rounded-md bg-accent px-1 py-0.5 text-[10px] leading-none font-semibold text-accent-foreground hover:opacity-90"
            aria-label={versionLabel}
            data-tooltip={versionLabel}
            data-testid="update-new"
            onClick={requestManualCheck}
          >
            {t("NEW")}
          </Button>
        )}
      </div>
      <nav ref={nav} className="relative mt-2 flex flex-col gap-1" aria-label={t("主菜单")}>
        {marker && (
          <span
            aria-hidden="true"
            className="absolute inset-x-0 rounded-lg bg-accent/10 transition-all duration-200"
            style={{ top: marker.top, height: marker.height }}
          />
        )}
        <div className="px-3 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{t("主菜单")}</div>
        {MAIN.map(button)}
        <div className="px-3 pt-3 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{t("支持")}</div>
        {SUPPORT_ENTRIES.filter((entry) => !(supportHidden && entry.page === SUPPORT)).map(button)}
      </nav>
      <div className="mt-auto pt-3">
        <ConnectionsView running={trafficRunning} compact nodes={[]} />
      </div>
    </aside>
  );
}
