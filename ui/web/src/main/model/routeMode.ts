// The kernel's route modes and their names, shared by the advanced settings document, the
// toolbar's menu and the tray.
export type RouteMode = "rule" | "global" | "direct";
export const ROUTE_MODES: readonly RouteMode[] = ["rule", "global", "direct"];

export const ROUTE_MODE_LABELS: Record<RouteMode, string> = {
  rule: "规则模式",
  global: "全局代理",
  direct: "全局直连",
};

export function isRouteMode(value: unknown): value is RouteMode {
  return typeof value === "string" && (ROUTE_MODES as readonly string[]).includes(value);
}
