// The operator's external support widget: whether it is on, where its page lives, and the part
// of the window its frame may cover, from the rectangle the widget reports.

export const WIDGET_PATH = "/api/client/support/external-widget?v=6";
export const WIDGET_MESSAGE = "external-support-layout";
export const HIDDEN_CLIP = "inset(100% 0 0 100%)";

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

// The clip path for a layout message's data: a text to apply, or null to leave the clip as it
// is. The rectangle never reaches past the window, so the frame cannot cover more than the widget.
export function layoutClip(data: unknown): string | null {
  const body = objectOf(data);
  if (!body) return null;
  const bounds = objectOf(body.bounds);
  if (!bounds) return HIDDEN_CLIP;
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
  return `inset(${topPct}% ${100 - rightPct}% ${100 - bottomPct}% ${leftPct}%)`;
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
// says it is a layout; anything else on the window leaves the clip alone.
export function clipFromMessage(message: WidgetMessage, frame: unknown, origin: string): string | null {
  if (frame === null || frame === undefined || message.source !== frame) return null;
  const expected = widgetOrigin(origin);
  if (expected === null || message.origin !== expected) return null;
  const data = objectOf(message.data);
  if (!data || data.type !== WIDGET_MESSAGE) return null;
  return layoutClip(data);
}
