// The connection log as the logs page shows it: the kernel's log with the front end's own events
// (a click on the power button, its end and how long it took) added, which the backend records
// too.
import { failureText, invoke } from "../../../bridge/bridge";
import { engineName } from "../kernelLog";
import type { ConnectionMode } from "../policy";
import type { ConnectionCore } from "./core";

const EVENT_RING = 128;
const ELAPSED_CAP_MS = 600_000;

const MODE_LABELS: Record<ConnectionMode, string> = { systemProxy: "系统代理", tun: "TUN 模式" };
const EVENT_LABELS = {
  start_click: "点击启动",
  stop_click: "点击关闭",
  start_ok: "启动完成",
  stop_ok: "关闭完成",
  start_failed: "启动失败",
  stop_failed: "关闭失败",
} as const;
export type ClientEvent = keyof typeof EVENT_LABELS;

const CLIENT_TAG = "[客户端] ";

function cappedElapsed(elapsedMs: number): number {
  return Math.min(Math.max(0, Math.floor(elapsedMs)), ELAPSED_CAP_MS);
}

// The line of the connection log that the front end adds for one of its own events; the same
// words the backend writes for these events.
export function clientEventLine(mode: ConnectionMode, event: ClientEvent, elapsedMs: number | null, now: number): string {
  const level = event.endsWith("_failed") ? "error" : "info";
  const elapsed = elapsedMs === null ? "" : `，耗时 ${cappedElapsed(elapsedMs)}ms`;
  return "timestamp_ms=" + String(now) + " level=" + level + ' msg="' + CLIENT_TAG + EVENT_LABELS[event] + "（" + MODE_LABELS[mode] + "）" + elapsed + '"';
}

export class ConnectionEventLog {
  private ring: string[] = [];
  private logsReading: Promise<void> | null = null;

  constructor(private readonly core: ConnectionCore) {}

  logEvent(mode: ConnectionMode, event: ClientEvent, elapsedMs: number | null): void {
    const core = this.core;
    const now = core.seams.now();
    const line = clientEventLine(mode, event, elapsedMs, now);
    this.ring = [...this.ring, line].slice(-EVENT_RING);
    const logs = core.snapshot().logs;
    core.set({ logs: logs ? `${logs}\n${line}` : line });
    const elapsed = elapsedMs === null ? null : cappedElapsed(elapsedMs);
    invoke("client_connection_event", { mode, event, elapsedMs: elapsed, timestampMs: now }).catch(() => undefined);
  }

  loadLogs = (): Promise<void> => {
    if (this.logsReading) return this.logsReading;
    const state = this.core.snapshot();
    const engine = engineName(state.runtime.engine || state.engine);
    this.logsReading = invoke<string>("core_logs", { engine })
      .then((text) => {
        const seen = new Set<string>();
        const lines: string[] = [];
        for (const line of [...String(text ?? "").split("\n"), ...this.ring]) {
          if (line.trim() === "" || seen.has(line)) continue;
          seen.add(line);
          lines.push(line);
        }
        this.core.set({ logs: lines.join("\n") });
      })
      .catch((failure: unknown) => this.core.set({ error: failureText(failure) }))
      .finally(() => {
        this.logsReading = null;
      });
    return this.logsReading;
  };
}
