import { useEffect, useState } from "react";
import { Area, AreaChart, CartesianGrid, Tooltip, XAxis, YAxis } from "recharts";
import { Segmented } from "../../components/ui/segmented";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Sample } from "../stores/traffic";
import { RANGES, rateCeiling, rightEdge, timeTicks, visibleSamples } from "./chartWindow";
import { Button } from "../../components/ui/button";

export interface TrafficChartProps {
  points: readonly Sample[];
  running: boolean;
  format: (bytes: number) => string;
  uploadTotal?: number;
  downloadTotal?: number;
}

const SERIES = [
  { key: "upload", label: "上传", color: "#8b5cf6" },
  { key: "download", label: "下载", color: "#2297f5" },
] as const;

type SeriesKey = (typeof SERIES)[number]["key"];

function useNow(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    let frame = requestAnimationFrame(function tick() {
      setNow(Date.now());
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [running]);
  return now;
}

// Measures the chart's width: recharts draws at a fixed size.
function useWidth(): [(node: HTMLDivElement | null) => void, number] {
  const [node, setNode] = useState<HTMLDivElement | null>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    if (!node) return;
    const observer = new ResizeObserver(() => setWidth(node.clientWidth));
    observer.observe(node);
    setWidth(node.clientWidth);
    return () => observer.disconnect();
  }, [node]);
  return [setNode, width];
}

export default function TrafficChart({ points, running, format, uploadTotal, downloadTotal }: TrafficChartProps) {
  const { t, locale } = usePreferences();
  const [minutes, setMinutes] = useState<string>("1");
  const [hidden, setHidden] = useState<Record<SeriesKey, boolean>>({ upload: false, download: false });
  const [measure, width] = useWidth();
  const now = useNow(running);
  const rangeMs = Number(minutes) * 60_000;
  const right = rightEdge(points, running, now);
  const left = right - rangeMs;
  const data = visibleSamples(points, left, right);
  const top = rateCeiling(data, left, right, { upload: !hidden.upload, download: !hidden.download });
  const clock = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  const rate = (value: number) => `${format(value)}/s`;

  return (
    <section className="rounded-xl border border-border bg-surface p-4" data-testid="traffic-chart">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h2 className="text-sm font-semibold">{t("实时流量")}</h2>
          <p className="text-xs text-muted-foreground">{running ? t("本次加速的上传与下载速率") : t("开启加速后自动统计")}</p>
        </div>
        <div className="flex flex-wrap items-center gap-3 text-xs">
          <span className="text-muted-foreground">
            {t("累计上传")} <b className="text-foreground tabular-nums">{uploadTotal === undefined ? "—" : format(uploadTotal)}</b>
          </span>
          <span className="text-muted-foreground">
            {t("累计下载")} <b className="text-foreground tabular-nums">{downloadTotal === undefined ? "—" : format(downloadTotal)}</b>
          </span>
          <Segmented
            label={t("流量时间范围")}
            value={minutes}
            segments={RANGES.map((range) => ({ value: String(range.minutes), label: t(range.label) }))}
            onChange={setMinutes}
          />
        </div>
      </div>
      <div className="mt-2 flex gap-3 text-xs">
        {SERIES.map((series) => (
          <Button variant="plain"
            key={series.key}
            aria-pressed={!hidden[series.key]}
            className="flex items-center gap-1.5 rounded px-1 aria-[pressed=false]:opacity-40"
            onClick={() => setHidden((was) => ({ ...was, [series.key]: !was[series.key] }))}
          >
            <span className="size-2.5 rounded-full" style={{ background: series.color }} />
            {t(series.label)}
          </Button>
        ))}
      </div>
      <div ref={measure} className="mt-2 h-56 w-full" role="img" aria-label={t("上传和下载速率图表")}>
        {data.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground" data-testid="chart-empty">
            {running ? t("等待流量数据…") : t("暂无流量数据")}
          </div>
        ) : (
          width > 0 && (
            <AreaChart width={width} height={224} data={data} margin={{ top: 8, right: 8, bottom: 0, left: 0 }}>
              <defs>
                {SERIES.map((series) => (
                  <linearGradient key={series.key} id={`traffic-${series.key}`} x1="0" y1="0" x2="0" y2="1">
                    <stop offset="5%" stopColor={series.color} stopOpacity={0.8} />
                    <stop offset="95%" stopColor={series.color} stopOpacity={0.1} />
                  </linearGradient>
                ))}
              </defs>
              <CartesianGrid strokeDasharray="3 3" vertical={false} stroke="var(--color-border)" />
              <XAxis
                type="number"
                dataKey="time"
                domain={[left, right]}
                allowDataOverflow
                ticks={timeTicks(left, right, rangeMs)}
                tickFormatter={(value: number) => clock.format(value)}
                minTickGap={65}
                tick={{ fontSize: 11, fill: "var(--color-muted-foreground)" }}
              />
              <YAxis
                width={72}
                tickMargin={2}
                domain={[0, top]}
                allowDataOverflow
                tickFormatter={(value: number) => rate(value)}
                tick={{ fontSize: 10, fill: "var(--color-muted-foreground)", width: 80 }}
              />
              <Tooltip
                labelFormatter={(value) => clock.format(Number(value))}
                formatter={(value, name) => [rate(Number(value)), t(String(name))]}
                contentStyle={{ background: "var(--color-surface)", border: "1px solid var(--color-border)", fontSize: 12 }}
              />
              {SERIES.map((series) =>
                hidden[series.key] ? null : (
                  <Area
                    key={series.key}
                    type="monotone"
                    dataKey={series.key}
                    name={series.label}
                    stroke={series.color}
                    strokeWidth={1.8}
                    fill={`url(#traffic-${series.key})`}
                    dot={false}
                    activeDot={{ r: 3 }}
                    connectNulls={false}
                    isAnimationActive={false}
                  />
                ),
              )}
            </AreaChart>
          )
        )}
      </div>
    </section>
  );
}
