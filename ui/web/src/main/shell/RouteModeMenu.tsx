import { Globe, Loader2, Split, Waypoints } from "lucide-react";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckItem,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { ROUTE_MODE_LABELS, ROUTE_MODES, type RouteMode } from "../model/routeMode";
import type { RouteModeState } from "../stores/routeMode";

const ICONS: Record<RouteMode, typeof Split> = { rule: Split, global: Globe, direct: Waypoints };

export function RouteModeMenu({ state }: { state: RouteModeState }) {
  const { t } = usePreferences();
  const { mode, saving, allowed, locked } = state;
  const label = mode ? ROUTE_MODE_LABELS[mode] : "加载中";
  const Icon = mode ? ICONS[mode] : Loader2;
  const tooltip = locked ? t("连接模式由管理员设置") : t(`分流模式：${label}`);
  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button
            variant="ghost"
            size="icon"
            aria-label={t(`切换分流模式：${label}`)}
            data-tooltip={tooltip}
            data-testid="route-mode"
            data-locked={locked ? "true" : "false"}
            disabled={mode === null || saving}
          >
            <Icon size={17} aria-hidden="true" />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="start">
          <DropdownMenuLabel>{t("分流模式")}</DropdownMenuLabel>
          {ROUTE_MODES.map((choice) => (
            <DropdownMenuCheckItem
              key={choice}
              checked={choice === mode}
              disabled={saving || !allowed}
              onSelect={() => void state.select(choice)}
            >
              {t(ROUTE_MODE_LABELS[choice])}
            </DropdownMenuCheckItem>
          ))}
        </DropdownMenuContent>
      </DropdownMenu>
    </>
  );
}
