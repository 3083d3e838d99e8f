import { ArrowDown, ArrowUp, ArrowUpDown, Search } from "lucide-react";
import { lazy, Suspense, useMemo, useState } from "react";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckItem,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { CONNECTIONS } from "../stores/navigation";
import { useToldNotice } from "../stores/notice";
import { usePageRefresh } from "../stores/pageRefresh";
import { closeConnection, trafficStore, useTraffic, type Connection } from "../stores/traffic";
import { formatBytes, formatRate, routeName } from "./bytes";

// A line as the connections table names it.
interface LineName {
  id: string;
  name: string;
}

// The chart library is fetched only when the page opens.
const TrafficChart = lazy(() => import("./TrafficChart"));

export interface ConnectionsViewProps {
  running: boolean;
  compact?: boolean;
  nodes: readonly LineName[];
}

export function ConnectionsView(props: ConnectionsViewProps) {
  return props.compact ? <CompactTraffic running={props.running} /> : <ConnectionsPage {...props} />;
}

function CompactTraffic({ running }: { running: boolean }) {
  const { t, locale } = usePreferences();
  const { stats, error } = useTraffic(running);
  const shown = (value: number | undefined) =>
    !running ? "0B/s" : value === undefined ? "—" : formatRate(value, locale, false);
  return (
    <div className="grid grid-cols-2 gap-1.5 rounded-xl border border-border bg-surface/70 px-2.5 py-3 text-xs" data-testid="compact-traffic">
      <div className="min-w-0">
        <div className="flex items-center gap-1 text-[11px] text-muted-foreground" data-testid="upload-label">
          <ArrowUp size={12} aria-hidden="true" className="shrink-0 text-[#8b5cf6]" />
          <span className="truncate">{t("上传速率")}</span>
        </div>
        <div className="truncate font-semibold tabular-nums" data-testid="upload-rate">
          {shown(stats?.uploadRate)}
        </div>
      </div>
      <div className="min-w-0">
        <div className="flex items-center gap-1 text-[11px] text-muted-foreground" data-testid="download-label">
          <ArrowDown size={12} aria-hidden="true" className="shrink-0 text-[#2297f5]" />
          <span className="truncate">{t("下载速率")}</span>
        </div>
        <div className="truncate font-semibold tabular-nums" data-testid="download-rate">
          {shown(stats?.downloadRate)}
        </div>
      </div>
      {error && <Toast kind="error">{t(error)}</Toast>}
    </div>
  );
}

type SortOrder = "default" | "download" | "upload";
const SORTS: { value: SortOrder; label: string }[] = [
  { value: "default", label: "默认顺序" },
  { value: "download", label: "下载流量最多" },
  { value: "upload", label: "上传流量最多" },
];

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0 rounded-xl border border-border bg-surface p-3">
      <div className="truncate text-xs text-muted-foreground">{label}</div>
      <div className="mt-1 truncate text-base font-semibold tabular-nums">{value}</div>
    </div>
  );
}

function ConnectionsPage({ running, nodes }: ConnectionsViewProps) {
  const { t, locale } = usePreferences();
  const snapshot = useTraffic(running);
  const { stats, error, history } = snapshot;
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<SortOrder>("default");
  const [closing, setClosing] = useState<string | null>(null);
  // Each refused close is told, the same refusal again too; the poll's own failure is a state.
  const [closeError, setCloseError] = useToldNotice("error");
  const names = useMemo(() => new Map(nodes.map((node) => [node.id, node.name])), [nodes]);

  usePageRefresh([CONNECTIONS], () => (running ? trafficStore.poll() : Promise.resolve()));

  const rows = useMemo(() => {
    const needle = search.trim().toLowerCase();
    const list = (stats?.connections ?? []).map((connection) => ({
      connection,
      route: routeName(connection.chains, names),
    }));
    const matching = needle
      ? list.filter(({ connection, route }) =>
          [connection.host, connection.destination, connection.network, route, connection.chains.join(" ")]
            .join("\n")
            .toLowerCase()
            .includes(needle),
        )
      : list;
    if (sort === "default") return matching;
    return [...matching].sort((a, b) => b.connection[sort] - a.connection[sort]);
  }, [stats, search, sort, names]);

  const close = async (connection: Connection) => {
    if (!stats || closing) return;
    setClosing(connection.id);
    try {
      await closeConnection(connection.id, stats.session);
      setCloseError("");
    } catch (failure) {
      setCloseError(typeof failure === "string" ? failure : String(failure));
    } finally {
      setClosing(null);
      await trafficStore.poll();
    }
  };

  const amount = (value: number | undefined) => (value === undefined ? "—" : formatBytes(value, locale));
  const perSecond = (value: number | undefined) => (value === undefined ? "—" : formatRate(value, locale));

  let emptyText = "";
  if (!running) emptyText = "开启加速后，可查看正在连接的网站。";
  else if (!stats) emptyText = error ? "暂时无法读取连接，正在自动重试。" : "正在读取连接…";
  else if (rows.length === 0) emptyText = search.trim() ? "没有找到匹配的连接" : "暂无活动连接，打开网站后会自动显示。";

  return (
    <div className="flex flex-col gap-4" data-testid="connections-page">
      <div className="grid grid-cols-2 gap-2 sm:grid-cols-3 xl:grid-cols-6">
        <Tile label={t("当前连接")} value={stats ? String(stats.connectionCount) : "—"} />
        <Tile label={t("上传速率")} value={perSecond(stats?.uploadRate)} />
        <Tile label={t("下载速率")} value={perSecond(stats?.downloadRate)} />
        <Tile label={t("累计上传")} value={amount(stats?.uploadTotal)} />
        <Tile label={t("累计下载")} value={amount(stats?.downloadTotal)} />
        <Tile label={t("累计流量")} value={stats ? amount(stats.uploadTotal + stats.downloadTotal) : "—"} />
      </div>

      <Suspense fallback={<div className="rounded-xl border border-border bg-surface p-6 text-sm text-muted-foreground">{t("正在加载流量图表…")}</div>}>
        <TrafficChart
          points={history ?? []}
          running={running}
          format={(value: number) => formatBytes(value, locale)}
          uploadTotal={stats?.uploadTotal}
          downloadTotal={stats?.downloadTotal}
        />
      </Suspense>

      <div className="flex items-center gap-2">
        <div className="relative flex-1">
          <Search size={15} aria-hidden="true" className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-muted-foreground" />
          <Input
            className="pl-9"
            value={search}
            placeholder={t("搜索网站、地址或线路")}
            aria-label={t("搜索连接")}
            onChange={(event) => setSearch(event.target.value)}
          />
        </div>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="outline" size="icon" aria-label={t("连接排序")}>
              <ArrowUpDown size={16} aria-hidden="true" />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuLabel>{t("连接排序")}</DropdownMenuLabel>
            {SORTS.map((choice) => (
              <DropdownMenuCheckItem key={choice.value} checked={choice.value === sort} onSelect={() => setSort(choice.value)}>
                {t(choice.label)}
              </DropdownMenuCheckItem>
            ))}
          </DropdownMenuContent>
        </DropdownMenu>
      </div>

      {closeError ? (
        <Toast kind="error" key={closeError.id}>
          {t(closeError.text)}
        </Toast>
      ) : (
        error && <Toast kind="error">{t(error)}</Toast>
      )}

      {emptyText ? (
        <div className="rounded-xl border border-dashed border-border p-8 text-center text-sm text-muted-foreground" data-testid="connections-empty">
          {t(emptyText)}
        </div>
      ) : (
        <div className="overflow-x-auto rounded-xl border border-border bg-surface">
          <table className="w-full table-fixed text-sm">
            <thead className="text-left text-xs text-muted-foreground">
              <tr className="border-b border-border">
                <th className="px-3 py-2 font-medium">{t("网站 / 目标地址")}</th>
                <th className="w-[26%] px-3 py-2 font-medium">{t("使用线路")}</th>
                <th className="w-[22%] px-3 py-2 font-medium">{t("上传 / 下载")}</th>
                <th className="w-28 px-3 py-2" />
              </tr>
            </thead>
            <tbody>
              {rows.map(({ connection, route }) => {
                const target = connection.host || connection.destination;
                return (
                  <tr key={connection.id} className="border-b border-border last:border-0" data-testid="connection-row">
                    <td className="px-3 py-2 align-top">
                      <div className="truncate font-medium select-text" title={target}>
                        {target}
                      </div>
                      <div className="truncate text-xs text-muted-foreground select-text">
                        {connection.network.toUpperCase()} · {connection.destination}
                      </div>
                    </td>
                    <td className="truncate px-3 py-2 align-top" title={t(route)}>
                      {t(route)}
                    </td>
                    <td className="px-3 py-2 align-top text-xs tabular-nums">
                      <div>↑ {formatBytes(connection.upload, locale)}</div>
                      <div>↓ {formatBytes(connection.download, locale)}</div>
                    </td>
                    <td className="px-3 py-2 text-right align-top">
                      <Button
                        size="md"
                        className="h-7 max-w-full px-2 text-xs"
                        aria-label={t(`断开 ${target}`)}
                        disabled={closing !== null}
                        onClick={() => void close(connection)}
                      >
                        {closing === connection.id ? t("断开中…") : t("断开")}
                      </Button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
