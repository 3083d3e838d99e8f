// What the connection store holds and the backend's reports it reads, with the pure rules over
// them.
import { readItem, STORAGE_KEYS } from "../../../preferences/storage";
import type { Delays } from "../latency";
import type { LineSummary } from "../lines";
import type { ConnectionMode, ConnectionOptions, Policy } from "../policy";
import type { ServiceSnapshot } from "../serviceStatus";

export const CLIENT_POLL_MS = 1500;
export const DEFAULT_ENGINE = "pelk";

export type Health = "running" | "stopped" | "degraded" | "unknown";

export interface EngineStatus {
  running: boolean;
  engine: string | null;
  exitCode: number | null;
  mode?: string | null;
  tun?: boolean | null;
  serviceHosted?: boolean;
  restarted?: boolean;
}

export interface SystemProxyStatus {
  active: boolean;
  recovery: boolean;
  conflict: boolean;
  service: string | null;
  guardEnabled?: boolean;
}

export interface ConnectionStateReport {
  runtime: EngineStatus | null;
  proxy: SystemProxyStatus | null;
  generation?: number;
  health: Health;
  error?: string | null;
  proxyError?: string | null;
}

export interface DesktopStatus {
  version: string;
  platform?: string;
  architecture?: string;
  cores?: { id: string; name: string; installed: boolean; bytes: number }[];
}

export interface ModeRequest {
  mode: ConnectionMode;
  target: boolean;
}

export interface ClientState {
  options: ConnectionOptions;
  networkHealth: Health;
  runtime: EngineStatus;
  proxy: SystemProxyStatus;
  engine: string;
  status: DesktopStatus | null;
  nodes: readonly LineSummary[];
  selectedId: string;
  kernelAutoNode: LineSummary | null;
  delays: Delays;
  testing: boolean;
  connecting: boolean;
  busy: boolean;
  ready: boolean;
  initialized: boolean;
  routeSwitching: boolean;
  message: string;
  error: string;
  // How many failures of what the user asked for have been told: the same text failing again
  // is a new toast.
  errorTold: number;
  logs: string;
  modeRequest: ModeRequest | null;
  policy: Policy | null;
  tunStatus: ServiceSnapshot;
}

// The kernel and the system proxy as last read, with the modes they carry.
export interface Effective {
  runtime: EngineStatus;
  proxy: SystemProxyStatus;
  effective: ConnectionOptions;
}

export function runtimeTun(runtime: EngineStatus | null | undefined): boolean {
  if (!runtime) return false;
  return typeof runtime.tun === "boolean" ? runtime.tun : runtime.mode === "tun";
}

export function describeOptions(options: ConnectionOptions): string {
  if (options.systemProxy && options.tun) return "系统代理和 TUN 已开启";
  if (options.tun) return "TUN 已连接";
  if (options.systemProxy) return "系统代理已开启";
  return "本地代理运行中";
}

export function readNetworkOptions(): ConnectionOptions {
  try {
    const stored = JSON.parse(readItem("local", STORAGE_KEYS.networkOptions) ?? "null") as unknown;
    if (stored && typeof stored === "object") {
      const { systemProxy, tun } = stored as Record<string, unknown>;
      if (typeof systemProxy === "boolean" && typeof tun === "boolean") return { systemProxy, tun };
    }
  } catch {
    // Unreadable: the defaults.
  }
  return { systemProxy: true, tun: false };
}

// The engine a connect answered with, or the default one when it named none.
export function engineOf(answer: unknown): string {
  return typeof answer === "string" && answer ? answer : DEFAULT_ENGINE;
}
