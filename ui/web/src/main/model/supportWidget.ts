// The operator's external support widget: whether it is on, where its page lives, and the part
// of the window its frame may cover, from the rectangle the widget reports.

export const WIDGET_PATH = "/api/client/support/external-widget?v=6";
export const WIDGET_MESSAGE = "external-support-layout";

// The part of the window the widget may cover: how far each of its edges lies inside the
// window's edge of that side, in percent of the window's width or height.
export interface WidgetInset {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

// An empty rectangle in the bottom-right corner: nothing of the widget shows.
export const HIDDEN_INSET: WidgetInset = { top: 100, right: 0, bottom: 0, left: 100 };

export interface ExternalSupport {
  enabled: boolean;
  provider: string;
  key: string;
  extra: unknown;
}

function objectOf(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// `support.external` of the client configuration's settings; null when absent.
export function externalSupportOf(config: unknown): ExternalSupport | null {
  const external = objectOf(objectOf(objectOf(objectOf(config)?.settings)?.support)?.external);
  if (!external) return null;
  return {
    enabled: external.enabled === true,
    provider: typeof external.provider === "string" ? external.provider : "",
    key: typeof external.key === "string" ? external.key : "",
    extra: external.extra ?? null,
  };
}

// Two settings are the same when nothing in them differs; the frame is built anew otherwise.
export function sameSupport(a: ExternalSupport | null, b: ExternalSupport | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function widgetAddress(origin: string): string {
  return `${origin.replace(/\/+$/, "")}${WIDGET_PATH}`;
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// The rectangle for a layout message's data, or null to leave the rectangle as it is. It never
// reaches past the window, so the frame cannot cover more than the widget.
export function layoutInset(data: unknown): WidgetInset | null {
  const body = objectOf(data);
  if (!body) return null;
  const bounds = objectOf(body.bounds);
  if (!bounds) return HIDDEN_INSET;
  const { left, top, right, bottom } = bounds;
  if (!finite(left) || !finite(top) || !finite(right) || !finite(bottom)) return null;
  const viewport = objectOf(body.viewport);
  if (!viewport || !finite(viewport.width) || !finite(viewport.height) || viewport.width <= 0 || viewport.height <= 0) return null;
  const width = viewport.width;
  const height = viewport.height;
  const leftPct = (clamp(left, 0, width) / width) * 100;
  const topPct = (clamp(top, 0, height) / height) * 100;
  const rightPct = Math.max(leftPct, Math.min(100, (right / width) * 100));
  const bottomPct = Math.max(topPct, Math.min(100, (bottom / height) * 100));
  return { top: topPct, right: 100 - rightPct, bottom: 100 - bottomPct, left: leftPct };
}

// The origin a message from the widget must carry: the widget address's own origin.
export function widgetOrigin(origin: string): string | null {
  try {
    return new URL(widgetAddress(origin)).origin;
  } catch {
    return null;
  }
}

export interface WidgetMessage {
  source: unknown;
  origin: string;
  data: unknown;
}

// A message counts only when it comes from the frame's own window and the widget's origin and
// says it is a layout; anything else on the window leaves the rectangle alone.
export function insetFromMessage(message: WidgetMessage, frame: unknown, origin: string): WidgetInset | null {
  if (frame === null || frame === undefined || message.source !== frame) return null;
  const expected = widgetOrigin(origin);
  if (expected === null || message.origin !== expected) return null;
  const data = objectOf(message.data);
  if (!data || data.type !== WIDGET_MESSAGE) return null;
  return layoutInset(data);
}

// The page's toasts stand 20 px inside the bottom-right corner, at most 380 px wide and, three
// of them, about this tall.
const TOASTS_EDGE = 20;
const TOASTS_WIDTH = 380;
const TOASTS_HEIGHT = 200;
const TOASTS_GAP = 12;

export interface ToastsPlace {
  right: number;
  bottom: number;
}

// Where the page's toasts stand so that they keep clear of the widget, in pixels from the
// window's right and bottom edges: above the widget when it sits in their corner and leaves
// them room above it, else beside it on its left. Null: their own place, which the widget
// leaves free.
export function toastsPlace(inset: WidgetInset, width: number, height: number): ToastsPlace | null {
  const left = (inset.left / 100) * width;
  const right = width - (inset.right / 100) * width;
  const top = (inset.top / 100) * height;
  const bottom = height - (inset.bottom / 100) * height;
  if (right <= left || bottom <= top) return null;
  const toasts = { left: width - TOASTS_EDGE - TOASTS_WIDTH, right: width - TOASTS_EDGE, top: height - TOASTS_EDGE - TOASTS_HEIGHT, bottom: height - TOASTS_EDGE };
  if (right <= toasts.left || left >= toasts.right || bottom <= toasts.top || top >= toasts.bottom) return null;
  if (top - TOASTS_GAP - TOASTS_EDGE >= TOASTS_HEIGHT) return { right: TOASTS_EDGE, bottom: Math.round(height - top + TOASTS_GAP) };
  return { right: Math.round(width - left + TOASTS_GAP), bottom: TOASTS_EDGE };
}
