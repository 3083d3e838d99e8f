import { clsx } from "clsx";
import { ChevronDown, Copy, Pause, Play, RefreshCw, Search } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckItem,
  DropdownMenuContent,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { writeClipboardText } from "../stores/clipboard";
import "./logs.css";
import { buildEntries, copyText, filterEntries, type LevelFilter, type LineName, type LogEntry } from "./entries";

export const LEVEL_LABELS: Record<LevelFilter, string> = {
  all: "全部级别",
  error: "错误",
  warning: "警告",
  info: "信息",
  debug: "调试",
};

const COPY_FEEDBACK_MS = 2500;

export interface LogsPageProps {
  applicationName?: string;
  nodes: readonly LineName[];
  logs: string;
  paused: boolean;
  onPause(paused: boolean): void;
  onRefresh(): void;
  search: string;
  onSearch(search: string): void;
  level: LevelFilter;
  onLevel(level: LevelFilter): void;
}

function LevelTag({ level }: { level: string }) {
  return (
    <span className={clsx("log-level font-mono text-[11px] font-semibold", `log-level-${level}`)} data-level={level}>
      {level.toUpperCase()}
    </span>
  );
}

function EntryRow({ entry }: { entry: LogEntry }) {
  return (
    <li className="log-entry grid grid-cols-[5.5rem_4.5rem_minmax(0,1fr)] items-baseline gap-3 px-4 py-2 text-xs" data-testid="log-entry" data-level={entry.level}>
      <span className="tabular-nums text-muted-foreground" title={entry.timestamp}>
        {entry.time}
      </span>
      <LevelTag level={entry.level} />
      {entry.details ? (
        <details className="log-block min-w-0">
          <summary className="cursor-pointer whitespace-pre-wrap break-words font-mono">{entry.message}</summary>
          <pre className="mt-2 whitespace-pre-wrap break-words font-mono text-[11px] text-muted-foreground" data-testid="log-details">
            {entry.details}
          </pre>
        </details>
      ) : (
        <span className="log-message min-w-0 whitespace-pre-wrap break-words font-mono">{entry.message}</span>
      )}
    </li>
  );
}

// The kernel and connection log, newest first, filtered by level and search text. The text,
// the filter state and the pause live in the root page, so they survive leaving the page.
export function LogsPage(props: LogsPageProps) {
  const { t, locale } = usePreferences();
  const [copied, setCopied] = useState<{ ok: boolean; id: number } | null>(null);
  const entries = useMemo(
    () =>
      buildEntries(props.logs, {
        locale,
        nodes: props.nodes,
        applicationName: t(props.applicationName || "客户端"),
        domainRulesLabel: t("（域名规则）"),
        ipRulesLabel: t("（IP 规则）"),
        translate: t,
      }),
    [props.logs, props.nodes, props.applicationName, locale, t],
  );
  const shown = useMemo(() => filterEntries(entries, props.level, props.search), [entries, props.level, props.search]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(null), COPY_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    const ok = await writeClipboardText(copyText(shown));
    setCopied((was) => ({ ok, id: (was?.id ?? 0) + 1 }));
  };

  return (
    <div className="logs-page mx-auto flex max-w-5xl flex-col gap-4" data-testid="logs-page">
      {copied && (
        <Toast kind={copied.ok ? "success" : "error"} duration={COPY_FEEDBACK_MS} key={copied.id}>
          {t(copied.ok ? "已复制" : "复制失败，请重试")}
        </Toast>
      )}
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="text-base font-semibold">{t("运行日志")}</h2>
        <div className="flex flex-wrap items-center gap-2">
          <Button disabled={shown.length === 0} data-tooltip={t("复制当前筛选的日志")} onClick={() => void copy()}>
            <Copy size={15} aria-hidden="true" />
            {t("一键复制")}
          </Button>
          <Button onClick={() => props.onPause(!props.paused)} aria-pressed={props.paused} data-testid="logs-pause">
            {props.paused ? <Play size={15} aria-hidden="true" /> : <Pause size={15} aria-hidden="true" />}
            {t(props.paused ? "继续刷新" : "暂停刷新")}
          </Button>
          <Button onClick={props.onRefresh}>
            <RefreshCw size={15} aria-hidden="true" />
            {t("刷新日志")}
          </Button>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <label className="relative min-w-48 flex-1">
          <Search size={15} aria-hidden="true" className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-muted-foreground" />
          <Input
            type="search"
            className="pl-9"
            value={props.search}
            placeholder={t("搜索日志内容")}
            aria-label={t("搜索日志")}
            onChange={(event) => props.onSearch(event.target.value)}
          />
        </label>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button aria-label={t("日志级别")} data-testid="log-level" data-level={props.level}>
              {t(LEVEL_LABELS[props.level])}
              <ChevronDown size={15} aria-hidden="true" />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            {(Object.keys(LEVEL_LABELS) as LevelFilter[]).map((level) => (
              <DropdownMenuCheckItem key={level} checked={props.level === level} onSelect={() => props.onLevel(level)}>
                {t(LEVEL_LABELS[level])}
              </DropdownMenuCheckItem>
            ))}
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
      <section className="overflow-hidden rounded-xl border border-border bg-surface">
        <div className="grid grid-cols-[5.5rem_4.5rem_minmax(0,1fr)] gap-3 border-b border-border px-4 py-2 text-xs font-semibold text-muted-foreground" aria-hidden="true">
          <span>{t("时间")}</span>
          <span>{t("级别")}</span>
          <span>{t("内容")}</span>
        </div>
        {shown.length === 0 ? (
          <p className="px-4 py-10 text-center text-sm text-muted-foreground" data-testid="logs-empty">
            {t(props.logs.trim() === "" ? "暂无运行日志" : "没有匹配日志")}
          </p>
        ) : (
          <ol className="divide-y divide-border" aria-label={t("内核运行日志")}>
            {shown.map((entry) => (
              <EntryRow key={entry.key} entry={entry} />
            ))}
          </ol>
        )}
      </section>
    </div>
  );
}
