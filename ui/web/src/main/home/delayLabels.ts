import type { LatencyResult } from "../stores/latency";

// The short label of a line's latency result in the picker's rows.
export function delayLabel(result: LatencyResult | null | undefined): string {
  if (!result) return "";
  switch (result.status) {
    case "success":
      return typeof result.delayMs === "number" ? `${result.delayMs} ms` : "";
    case "testing":
      return "测速中…";
    case "timeout":
      return "超时";
    case "failed":
      return "不可用";
    case "cancelled":
      return "已取消";
    case "interrupted":
      return "需重新测速";
    default:
      return "";
  }
}

export type DelayTone = "good" | "fair" | "slow" | "bad" | "none";

export function delayTone(result: LatencyResult | null | undefined): DelayTone {
  if (!result) return "none";
  if (result.status === "success" && typeof result.delayMs === "number") {
    if (result.delayMs < 150) return "good";
    if (result.delayMs < 400) return "fair";
    return "slow";
  }
  return result.status === "failed" || result.status === "timeout" ? "bad" : "none";
}

// The tooltip of a row's latency: the error, the measurement's details, or what is measured.
export function delayTooltip(result: LatencyResult | null | undefined): string[] {
  if (result?.error) return [result.error];
  const m = result?.measurement;
  if (result && m && typeof result.delayMs === "number") {
    const rtt = typeof m.transportRttMs === "number" ? String(m.transportRttMs) : "—";
    return [`${m.metric ?? ""} · HTTPS ${result.delayMs} ms · `, "总耗时", ` ${m.totalMs ?? "—"} ms · QUIC RTT ${rtt} ms`];
  }
  return ["内核 HTTPS 请求响应延迟"];
}
