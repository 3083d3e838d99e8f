import { clsx } from "clsx";
import { ArrowDownUp, Check, Gauge, Loader2, PackageOpen, Search, Sparkles, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuCheckItem, DropdownMenuContent, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { formatMessageTime } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import type { Client } from "../stores/connection";
import type { Delays, LatencyResult } from "../stores/latency";
import { AUTOMATIC, isNoticeLine, type LineSummary } from "../stores/lines";
import { useLinesRefreshTime, useMinuteClock } from "../stores/linesRefresh";
import { withoutFlagEmoji } from "./countries";
import { CountryFlag } from "./CountryFlag";
import { delayLabel, delayTone } from "./delayLabels";
import { protocolName } from "../model/protocols";

export type SortOrder = "original" | "name" | "latency";
const SORTS: { value: SortOrder; label: string }[] = [
  { value: "original", label: "默认顺序" },
  { value: "name", label: "名称排序" },
  { value: "latency", label: "延迟从低到高" },
];
const SEARCH_CLOSE_MS = 180;
const collator = new Intl.Collator("zh-Hans-CN");

function storedSort(): SortOrder {
  const value = readItem("local", STORAGE_KEYS.routesSort);
  return value === "name" || value === "latency" ? value : "original";
}

function successDelay(result: LatencyResult | undefined): number | null {
  return result?.status === "success" && typeof result.delayMs === "number" ? result.delayMs : null;
}

// The lines the picker lists: no notice lines, the search text in name or protocol, in the
// chosen order.
export function visibleLines(lines: readonly LineSummary[], search: string, sort: SortOrder, delays: Delays): LineSummary[] {
  const needle = search.trim().toLowerCase();
  const shown = lines.filter((line) => !isNoticeLine(line.name) && `${line.name} ${line.protocol}`.toLowerCase().includes(needle));
  if (sort === "name") return [...shown].sort((a, b) => collator.compare(a.name, b.name));
  if (sort === "latency") {
    return [...shown].sort((a, b) => {
      const da = successDelay(delays[a.id]);
      const db = successDelay(delays[b.id]);
      if (da !== null && db !== null && da !== db) return da - db;
      if (da === null && db !== null) return 1;
      if (da !== null && db === null) return -1;
      return collator.compare(a.name, b.name);
    });
  }
  return shown;
}

const TONES = {
  good: "text-success",
  fair: "text-amber-600 dark:text-amber-400",
  slow: "text-orange-600 dark:text-orange-400",
  bad: "text-danger",
  none: "text-muted-foreground",
} as const;

export interface RoutePickerProps {
  client: Client;
  noPlan: boolean;
  onPlans: () => void;
  onSelect: () => void;
}

export function RoutePicker({ client, noPlan, onPlans, onSelect }: RoutePickerProps) {
  const { t, locale, preferences } = usePreferences();
  const refreshedAt = useLinesRefreshTime();
  const now = useMinuteClock();
  const [search, setSearch] = useState("");
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchShown, setSearchShown] = useState(false);
  const [sort, setSort] = useState<SortOrder>(storedSort);
  const tools = useRef<HTMLDivElement>(null);
  const searchButton = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const lines = useMemo(() => visibleLines(client.nodes, search, sort, client.delays), [client.nodes, search, sort, client.delays]);
  const anyLine = client.nodes.some((line) => !isNoticeLine(line.name));
  const searching = search.trim() !== "";
  const switchable = !client.busy || client.routeSwitching;

  // The search panel stays a moment after closing so it can fade out.
  useEffect(() => {
    if (searchOpen) {
      setSearchShown(true);
      return;
    }
    const timer = setTimeout(() => setSearchShown(false), SEARCH_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [searchOpen]);
  useEffect(() => {
    if (!searchOpen) return;
    const outside = (event: PointerEvent) => {
      if (!tools.current?.contains(event.target as Node)) setSearchOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [searchOpen]);

  // Keep the chosen row in view when the choice or the number of lines changes.
  useEffect(() => {
    const row = list.current?.querySelector<HTMLElement>('[data-selected="true"]');
    row?.scrollIntoView?.({ block: "nearest" });
  }, [client.selectedId, lines.length]);

  const choose = (id: string) => {
    if (client.busy && !client.routeSwitching) return;
    onSelect();
    const running = client.runtime.running;
    const already = id === AUTOMATIC ? client.automatic : id === client.selectedId;
    if (running && !client.routeSwitching && already) return;
    if (running) void client.connectNode(id);
    else client.pickNode(id);
  };

  const rowKeys = (event: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>("button[data-row]:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: number | null = null;
    if (event.key === "ArrowDown") next = Math.min(at + 1, buttons.length - 1);
    else if (event.key === "ArrowUp") next = Math.max(at - 1, 0);
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = buttons.length - 1;
    if (next === null) return;
    event.preventDefault();
    buttons[next]?.focus();
  };

  const closeSearch = () => {
    setSearchOpen(false);
    searchButton.current?.focus();
  };

  const colon = preferences.language === "zh-CN" ? "：" : ": ";
  const testLabel = client.testing ? "取消测速" : searching ? "列表测速" : "全部测速";
  const tooltipOf = (result: LatencyResult | undefined) => {
    if (result?.error) return t(result.error);
    const m = result?.measurement;
    if (result && m && typeof result.delayMs === "number") {
      const rtt = typeof m.transportRttMs === "number" ? String(m.transportRttMs) : "—";
      return `${m.metric ?? ""} · HTTPS ${result.delayMs} ms · ${t("总耗时")} ${m.totalMs ?? "—"} ms · QUIC RTT ${rtt} ms`;
    }
    return t("内核 HTTPS 请求响应延迟");
  };
  const autoResult = client.autoDelay ?? undefined;
  const autoLabel =
    autoResult?.status === "testing"
      ? "测速中…"
      : autoResult?.status === "success" && typeof autoResult.delayMs === "number"
        ? `${autoResult.delayMs} ms`
        : autoResult?.status === "failed" || autoResult?.status === "timeout"
          ? "不可用"
          : "";

  return (
    <div className="route-picker flex max-h-[min(520px,var(--radix-popover-content-available-height,520px))] w-[min(440px,calc(100vw-32px))] flex-col" data-testid="route-picker">
      <header className="flex items-center gap-2 border-b border-border px-4 py-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold">{t("线路")}</h3>
          <p
            className="truncate text-xs text-muted-foreground"
            data-testid="lines-refreshed"
            data-tooltip={refreshedAt === null ? undefined : new Date(refreshedAt * 1000).toLocaleString(locale, { hourCycle: "h23" })}
          >
            {refreshedAt === null ? t("尚未获取线路") : `${t("刷新时间")}${colon}${formatMessageTime(refreshedAt, locale, new Date(now))}`}
          </p>
        </div>
        {(anyLine || client.testing) && (
          <div ref={tools} className="relative flex items-center gap-1">
            <Button
              ref={searchButton}
              variant="ghost"
              size="icon"
              aria-label={t("搜索线路")}
              aria-expanded={searchOpen}
              data-tooltip={searching ? `${t("正在搜索：")}${search.trim()}` : t("搜索线路")}
              className={clsx(searching && "text-accent")}
              onClick={() => setSearchOpen((open) => !open)}
            >
              <Search className="size-4" aria-hidden="true" />
            </Button>
            <DropdownMenu onOpenChange={(open) => open && setSearchOpen(false)}>
              <DropdownMenuTrigger asChild>
                <Button variant="ghost" size="icon" aria-label={t("排序")} data-tooltip={t(SORTS.find((s) => s.value === sort)!.label)}>
                  <ArrowDownUp className="size-4" aria-hidden="true" />
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="end">
                {SORTS.map((option) => (
                  <DropdownMenuCheckItem
                    key={option.value}
                    checked={sort === option.value}
                    onSelect={() => {
                      setSort(option.value);
                      writeItem("local", STORAGE_KEYS.routesSort, option.value);
                    }}
                  >
                    {t(option.label)}
                  </DropdownMenuCheckItem>
                ))}
              </DropdownMenuContent>
            </DropdownMenu>
            <Button
              variant="outline"
              className="h-8 px-3 text-xs"
              data-testid="test-lines"
              disabled={!client.testing && lines.length === 0}
              onClick={() => void (client.testing ? client.cancelLatency() : client.testNodes(lines.map((line) => line.id)))}
            >
              {client.testing ? <X className="size-3.5" aria-hidden="true" /> : <Gauge className="size-3.5" aria-hidden="true" />}
              {t(testLabel)}
            </Button>
            {searchShown && (
              <div
                className={clsx(
                  "absolute right-0 top-10 z-10 w-64 rounded-lg border border-border bg-surface p-2 shadow-lg transition-opacity duration-150",
                  searchOpen ? "opacity-100" : "opacity-0",
                )}
              >
                <Input
                  autoFocus
                  value={search}
                  placeholder={t("搜索线路名称或协议")}
                  aria-label={t("搜索线路")}
                  onChange={(event) => setSearch(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Escape") {
                      event.preventDefault();
                      event.stopPropagation();
                      closeSearch();
                    }
                  }}
                />
              </div>
            )}
          </div>
        )}
      </header>
      <div ref={list} role="listbox" aria-label={t("线路")} className="min-h-0 flex-1 overflow-y-auto p-2" onKeyDown={rowKeys}>
        {!searching && client.nodes.length > 0 && (
          <div className="route-row flex items-center gap-1 rounded-lg" data-selected={client.automatic ? "true" : "false"}>
            <Button variant="plain"
              data-row
              role="option"
              aria-selected={client.automatic}
              disabled={!switchable}
              onClick={() => choose(AUTOMATIC)}
              className={clsx(
                "flex min-w-0 flex-1 items-center gap-3 rounded-lg px-2 py-2 text-left hover:bg-muted focus-visible:outline-2 focus-visible:outline-accent disabled:opacity-60",
                client.automatic && "bg-accent/10",
              )}
            >
              <Check className={clsx("size-4 shrink-0 text-accent", !client.automatic && "invisible")} aria-hidden="true" />
              <Sparkles className="size-5 shrink-0 text-accent" aria-hidden="true" />
              <span className="min-w-0 flex-1">
                <span className="block truncate text-sm font-medium">{t("自动选择")}</span>
                <span className="block truncate text-xs text-muted-foreground">{client.autoNode ? withoutFlagEmoji(client.autoNode.name) : t("自动测速，优选低延迟线路")}</span>
              </span>
              <span className={clsx("shrink-0 text-xs tabular-nums", TONES[delayTone(autoResult)])}>{autoLabel && t(autoLabel)}</span>
            </Button>
            <Button variant="ghost" size="icon" className="size-8 shrink-0" aria-label={t("重新优选线路")} data-tooltip={t("重新优选线路")} disabled={client.testing} onClick={() => void client.testAutomatic()}>
              <Gauge className="size-4" aria-hidden="true" />
            </Button>
          </div>
        )}
        {lines.map((line) => {
          const result = client.delays[line.id];
          const selected = !client.automatic && line.id === client.selectedId;
          const label = delayLabel(result);
          return (
            <div key={line.id} className="route-row flex items-center gap-1 rounded-lg" data-testid="route-row" data-line-id={line.id} data-selected={selected ? "true" : "false"}>
              <Button variant="plain"
                data-row
                role="option"
                aria-selected={selected}
                disabled={!switchable}
                onClick={() => choose(line.id)}
                className={clsx(
                  "flex min-w-0 flex-1 items-center gap-3 rounded-lg px-2 py-2 text-left hover:bg-muted focus-visible:outline-2 focus-visible:outline-accent disabled:opacity-60",
                  selected && "bg-accent/10",
                )}
              >
                <Check className={clsx("size-4 shrink-0 text-accent", !selected && "invisible")} aria-hidden="true" />
                <CountryFlag value={line.name} />
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-sm font-medium" data-tooltip={line.name}>
                    {withoutFlagEmoji(line.name)}
                  </span>
                  <span className="block truncate text-xs text-muted-foreground" data-testid="route-protocol">
                    {protocolName(line.protocol)}
                  </span>
                </span>
                <span className={clsx("route-delay shrink-0 text-xs tabular-nums", TONES[delayTone(result)])} data-testid="route-delay" data-status={result?.status ?? ""} data-tooltip={tooltipOf(result)}>
                  {result?.status === "testing" && <Loader2 className="mr-1 inline size-3 animate-spin" aria-hidden="true" />}
                  {label && t(label)}
                </span>
              </Button>
              <Button variant="ghost" size="icon" className="size-8 shrink-0" aria-label={`${t("测速")} ${line.name}`} data-tooltip={t("测速")} disabled={client.testing} onClick={() => void client.testNodes([line.id])}>
                <Gauge className="size-4" aria-hidden="true" />
              </Button>
            </div>
          );
        })}
        {lines.length === 0 &&
          (anyLine ? (
            <p className="px-3 py-8 text-center text-sm text-muted-foreground">{t("没有匹配的线路")}</p>
          ) : noPlan ? (
            <div className="flex flex-col items-center gap-2 px-3 py-8 text-center" data-testid="no-plan">
              <PackageOpen className="size-8 text-muted-foreground" aria-hidden="true" />
              <p className="text-sm font-semibold">{t("暂无套餐")}</p>
              <p className="text-xs text-muted-foreground">{t("开通套餐后，即可获取并连接线路。")}</p>
              <Button variant="primary" className="mt-2" onClick={onPlans}>
                {t("查看套餐")}
              </Button>
            </div>
          ) : (
            <p className="px-3 py-8 text-center text-sm text-muted-foreground">{t("暂无可用线路，请刷新线路后重试。")}</p>
          ))}
      </div>
    </div>
  );
}
