// The pure rules of notices and desktop notifications: what a notice is, what a notification
// shows, which notices still need one, how long a dropped socket waits, and how a notice's time
// reads.
import type { Language } from "../../i18n/language";
import { localeOf } from "../../i18n/language";
import { translate } from "../../i18n/translate";
import { IMAGE_FALLBACK_ALT, plainText } from "../richtext/document";

export type NoticeKind = "announcement" | "marketing";
export type PushKind = NoticeKind | "support";

export interface NoticeItem {
  id: number;
  kind: NoticeKind;
  title: string;
  body: unknown;
  created_at: unknown;
  is_read: boolean;
}

export interface PushPayload {
  version: 1;
  messageId: string;
  kind: PushKind;
  title: string;
  body: string;
  target: { screen: "notifications"; noticeId: number } | { screen: "support" };
  expiresAt?: string;
}

export const KIND_LABELS: Record<PushKind, string> = { announcement: "系统通知", marketing: "活动消息", support: "客服消息" };
export const CATEGORY_LABELS: Record<NoticeKind, string> = { announcement: "系统公告", marketing: "活动消息" };
export const CATEGORIES: readonly NoticeKind[] = ["announcement", "marketing"];

export const PLAIN_BODY_MAX_CHARS = 180;
export const NOTICES_PER_REFRESH = 20;
export const DELIVERED_KEEP = 2000;
export const READ_KEEP = 2000;
export const IMAGE_PLACEHOLDER = "[图片]";

// The notices of a `notifications` answer that can be shown; anything malformed is left out.
export function noticesOf(answer: unknown): NoticeItem[] {
  if (!Array.isArray(answer)) return [];
  const out: NoticeItem[] = [];
  for (const item of answer) {
    if (typeof item !== "object" || item === null) continue;
    const n = item as Record<string, unknown>;
    if (typeof n.id !== "number" || !Number.isSafeInteger(n.id)) continue;
    if (n.kind !== "announcement" && n.kind !== "marketing") continue;
    out.push({
      id: n.id,
      kind: n.kind,
      title: typeof n.title === "string" ? n.title : "",
      body: n.body ?? "",
      created_at: n.created_at,
      is_read: n.is_read === true,
    });
  }
  return out;
}

const TAG = /<[^>]*>/g;

// A notice body as one short line of text for a notification or a list card, in the reader's
// language: Markdown without its markers, tags dropped, every Markdown image a marker.
export function plainBody(body: unknown, language: Language = "zh-CN"): string {
  const plain = plainText(body, {
    imageAlt: translate(IMAGE_FALLBACK_ALT, language),
    markdownImage: translate(IMAGE_PLACEHOLDER, language),
  });
  const text = typeof plain === "string" ? plain : "";
  const collapsed = text.replace(TAG, "").replace(/\s+/g, " ").trim();
  return Array.from(collapsed).slice(0, PLAIN_BODY_MAX_CHARS).join("");
}

const BRAND_SEPARATORS = /^[\s·|｜:：—–-]+/;

// What a notification calls itself: a notice title without the application's name in front, or
// the kind's label (in the reader's language) when nothing is left.
export function pushTitle(kind: PushKind, title: string, appName: string, language: Language = "zh-CN"): string {
  const label = translate(KIND_LABELS[kind], language);
  if (kind === "support") return label;
  let text = title.trim();
  if (appName !== "" && text === appName) return label;
  if (appName !== "" && text.startsWith(appName)) {
    const rest = text.slice(appName.length);
    const stripped = rest.replace(BRAND_SEPARATORS, "");
    if (stripped !== rest) text = stripped.trim();
  }
  return text === "" ? label : text;
}

export function noticePush(notice: NoticeItem): PushPayload {
  return {
    version: 1,
    messageId: `campaign:${notice.id}`,
    kind: notice.kind,
    title: notice.title,
    body: plainBody(notice.body),
    target: { screen: "notifications", noticeId: notice.id },
  };
}

export function supportPush(body: string): PushPayload {
  return { version: 1, messageId: "support", kind: "support", title: KIND_LABELS.support, body: plainBody(body), target: { screen: "support" } };
}

// A payload handed back by a notification click or the shell: only ours, and only for a screen
// the window has.
export function acceptedPush(value: unknown): PushPayload | null {
  if (typeof value !== "object" || value === null) return null;
  const push = value as Partial<PushPayload> & { target?: { screen?: unknown } };
  if (push.version !== 1) return null;
  const screen = push.target?.screen;
  return screen === "notifications" || screen === "support" ? (push as PushPayload) : null;
}

export function pushExpired(push: PushPayload, now: number): boolean {
  if (push.expiresAt === undefined) return false;
  const at = Date.parse(push.expiresAt);
  return Number.isFinite(at) && at < now;
}

// The text of a notification: the title and the plain body on two lines. The payload carries the
// plain body already (read once: reading plain text as Markdown again would eat what it shows);
// its image markers are put in the reader's language.
export function pushText(push: PushPayload, appName: string, language: Language = "zh-CN"): { title: string; body: string } {
  const body = push.body.split(IMAGE_PLACEHOLDER).join(translate(IMAGE_PLACEHOLDER, language));
  return { title: appName, body: `${pushTitle(push.kind, push.title, appName, language)}\n${body}` };
}

// Unread notices not yet shown as notifications, oldest first, at most one refresh's worth.
export function noticesToDeliver(notices: readonly NoticeItem[], threshold: number, delivered: ReadonlySet<number>): NoticeItem[] {
  return notices
    .filter((n) => !n.is_read && n.id > threshold && !delivered.has(n.id))
    .sort((a, b) => a.id - b.id)
    .slice(0, NOTICES_PER_REFRESH);
}

export const RECONNECT_BASE_MS = 1_000;
export const RECONNECT_MAX_MS = 30_000;
export const RECONNECT_JITTER_MS = 1_000;

// The wait before the next socket attempt: doubling from 1 s up to 30 s, plus up to 1 s so that
// many clients do not come back at once.
export function reconnectDelay(retries: number, random: number): number {
  return Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** Math.min(retries, 5)) + Math.floor(random * RECONNECT_JITTER_MS);
}

export function socketAddress(origin: string, ticket: string): string {
  const base = origin.replace(/^https:/i, "wss:").replace(/^http:/i, "ws:").replace(/\/+$/, "");
  return `${base}/api/support/ws?ticket=${encodeURIComponent(ticket)}`;
}

// An id list kept in web storage: read leniently, written with only the newest `keep`.
export function readIdList(text: string | null): number[] {
  if (text === null) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter((v): v is number => typeof v === "number" && Number.isSafeInteger(v)) : [];
  } catch {
    return [];
  }
}

export function keptIds(ids: readonly number[], added: readonly number[], keep: number): number[] {
  const merged = [...ids.filter((id) => !added.includes(id)), ...added];
  return merged.slice(Math.max(0, merged.length - keep));
}

export function seenThreshold(text: string | null): number {
  const value = text === null ? NaN : Number(text);
  return Number.isFinite(value) ? value : 0;
}

export function isRead(notice: NoticeItem, readIds: ReadonlySet<number>): boolean {
  return notice.is_read || readIds.has(notice.id);
}

function dateOf(value: unknown): Date | null {
  let ms: number;
  if (typeof value === "number") ms = value < 1e12 ? value * 1000 : value;
  else if (typeof value === "string" && value.trim() !== "") ms = /^\d+$/.test(value) ? Number(value) * 1000 : Date.parse(value);
  else return null;
  const date = new Date(ms);
  return Number.isFinite(date.getTime()) ? date : null;
}

const two = (n: number) => String(n).padStart(2, "0");
const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const YESTERDAY: Record<Language, string> = { "zh-CN": "昨天", en: "Yesterday", ru: "Вчера" };

// When a notice was published, read as a message list does: the clock today, "yesterday" and the
// clock the day before, the date and the clock before that (the year only when it is not this one).
export function noticeTimeLabel(value: unknown, now: Date, language: Language): string {
  const time = dateOf(value);
  if (!time) return "";
  const clock = `${two(time.getHours())}:${two(time.getMinutes())}`;
  if (sameDay(time, now)) return clock;
  if (sameDay(time, new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return `${YESTERDAY[language]} ${clock}`;
  const otherYear = time.getFullYear() !== now.getFullYear();
  if (language === "zh-CN") {
    return `${otherYear ? `${time.getFullYear()}/` : ""}${two(time.getMonth() + 1)}/${two(time.getDate())} ${clock}`;
  }
  const date = new Intl.DateTimeFormat(localeOf(language), { month: "short", day: "numeric", ...(otherYear ? { year: "numeric" } : {}) }).format(time);
  return `${date} ${clock}`;
}
