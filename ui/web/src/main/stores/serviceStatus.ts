import { useEffect, useState } from "react";
import { insideShell, invoke } from "../../bridge/bridge";

// The background service's readiness for TUN connections, shared by the connection store and
// the TUN pages.
export interface ServiceStatus {
  state: "checking" | "unavailable" | "needsUpdate" | "ready" | "notInstalled" | string;
  packaged?: boolean;
  running?: boolean;
  needsApproval?: boolean;
  switchProtection?: boolean;
  message?: string;
}

export interface ServiceSnapshot {
  status?: ServiceStatus;
  error?: string;
}

export const SERVICE_STATUS_FAILED = "无法获取 TUN 服务状态，请稍后重试";

let snapshot: ServiceSnapshot = {};
let version = 0;
let reading: Promise<void> | null = null;
const subscribers = new Set<(next: ServiceSnapshot) => void>();

function publish(next: ServiceSnapshot): void {
  snapshot = next;
  for (const subscriber of [...subscribers]) subscriber(next);
}

export function serviceSnapshot(): ServiceSnapshot {
  return snapshot;
}

// Every answer of `startup_prepare_service` is the newest status.
export function recordServiceStatus(status: ServiceStatus): void {
  version += 1;
  publish({ status });
}

function readServiceStatus(): Promise<void> {
  if (reading) return reading;
  const asked = version;
  reading = invoke<ServiceStatus>("startup_service_status")
    .then((status) => {
      if (version === asked) publish({ status });
    })
    .catch(() => {
      if (version === asked) publish({ error: SERVICE_STATUS_FAILED });
    })
    .finally(() => {
      reading = null;
    });
  return reading;
}

// The service's status again, after an action that changes it (ending the TUN switch protection).
export function rereadServiceStatus(): Promise<void> {
  return insideShell() ? readServiceStatus() : Promise.resolve();
}

// The main window asks for the status as its script starts, while the first screen is still being
// built, so the connection store's first look finds it answered or on its way.
export function readServiceStatusEarly(): void {
  if (!snapshot.status && insideShell()) void readServiceStatus();
}

export function subscribeServiceStatus(subscriber: (next: ServiceSnapshot) => void): () => void {
  subscribers.add(subscriber);
  if (subscribers.size === 1 && !snapshot.status && insideShell()) void readServiceStatus();
  return () => subscribers.delete(subscriber);
}

export function resetServiceStatusStore(): void {
  snapshot = {};
  version = 0;
  reading = null;
  subscribers.clear();
}

export function useServiceStatus(): ServiceSnapshot {
  const [current, setCurrent] = useState<ServiceSnapshot>(snapshot);
  useEffect(() => {
    setCurrent(snapshot);
    return subscribeServiceStatus(setCurrent);
  }, []);
  return current;
}

// The hint line of the TUN pages.
export function serviceHint(current: ServiceSnapshot): { lead: string; detail: string } {
  return { lead: "仅影响 TUN 模式。", detail: current.error ?? current.status?.message ?? "正在检测 TUN 服务状态…" };
}
