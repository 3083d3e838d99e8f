// What the account overview shows, worked out from the user, the subscription and the profile,
// and the schedule of the automatic line refresh.
import { hasPlan, type Settings, type Subscription, type User } from "./accountRules";

const GIB = 1_073_741_824;

export interface ProfileData {
  nickname: string;
  avatar: string;
}

export const EMPTY_PROFILE: ProfileData = { nickname: "", avatar: "" };

function number(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function emailName(email: string): string {
  const at = email.indexOf("@");
  return at < 0 ? email : email.slice(0, at);
}

export function displayName(profile: ProfileData, me: User | null): string {
  const email = text(me?.email);
  return profile.nickname || text(me?.nickname) || text(me?.name) || emailName(email);
}

export function gigabytes(bytes: number, locale: string): string {
  return `${(bytes / GIB).toLocaleString(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 })} GB`;
}

export interface Traffic {
  total: number;
  used: number;
  remaining: number;
  percent: number; // of the total still left, 0..100
}

export function trafficOf(sub: Subscription | null): Traffic {
  const total = number(sub?.transfer_enable);
  const used = number(sub?.u) + number(sub?.d);
  const remaining = Math.max(0, total - used);
  const percent = total > 0 ? Math.min(100, Math.max(0, (remaining / total) * 100)) : 0;
  return { total, used, remaining, percent };
}

export function planName(sub: Subscription | null): string {
  return text(sub?.plan?.name);
}

// Operator times are Unix seconds; a value this large is already milliseconds.
export function operatorTimeMs(value: number): number {
  return value >= 1e12 ? value : value * 1000;
}

export type PlanBadge = "使用中" | "已到期" | "未订阅";

export function planBadge(sub: Subscription | null, now: number): PlanBadge {
  if (!planName(sub)) return "未订阅";
  const expiry = sub?.expired_at;
  if (typeof expiry === "number" && operatorTimeMs(expiry) < now) return "已到期";
  return "使用中";
}

// The expiry date in the user's locale, or the text that stands in for it.
export function expiryText(sub: Subscription | null, locale: string): string {
  if (!sub || !hasPlan(sub)) return "未订阅";
  if (sub.expired_at === undefined) return "未提供";
  if (sub.expired_at === null) return "长期有效";
  if (typeof sub.expired_at !== "number") return "未提供";
  return new Date(operatorTimeMs(sub.expired_at)).toLocaleDateString(locale);
}

// ---- avatar -----------------------------------------------------------------------------------

export const AVATAR_COLOURS = ["#2563eb", "#7c3aed", "#c026d3", "#db2777", "#dc2626", "#c2410c", "#047857", "#0e7490"] as const;

export function initialsOf(email: string): string {
  return emailName(email).slice(0, 2).toUpperCase();
}

export function avatarColour(email: string): string {
  let hash = 0;
  const key = email.trim().toLowerCase();
  for (let i = 0; i < key.length; i += 1) hash = (Math.imul(hash, 31) + key.charCodeAt(i)) >>> 0;
  return AVATAR_COLOURS[hash % AVATAR_COLOURS.length]!;
}

// Only pictures the page can show without running anything: base64 images of three kinds, or
// an https address.
export function showableAvatar(avatar: string): boolean {
  return /^data:image\/(?:jpeg|png|webp);base64,[A-Za-z0-9+/=\s]+$/.test(avatar) || /^https:\/\/[^\s]+$/i.test(avatar);
}

export const AVATAR_BYTES_LIMIT = 2_097_152;
export const AVATAR_PIXELS_LIMIT = 8192;
export const AVATAR_SIDE = 192;
export const AVATAR_QUALITY = 0.85;

// The centred square of a picture, the part the avatar keeps.
export function centredSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height);
  return { x: (width - side) / 2, y: (height - side) / 2, side };
}

// ---- automatic refresh schedule ----------------------------------------------------------------

export interface RefreshSchedule {
  lastSuccess: number;
  retryAfter: number;
  failures: number;
}

export const FRESH_SCHEDULE: RefreshSchedule = { lastSuccess: 0, retryAfter: 0, failures: 0 };
export const MINUTE_MS = 60_000;
export const BACKOFF_CAP_MS = 15 * MINUTE_MS;

export function refreshIntervalMs(settings: Settings | undefined): number {
  const value = settings?.refresh_minutes;
  const minutes = typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 60;
  return Math.min(1440, Math.max(5, minutes)) * MINUTE_MS;
}

export function refreshDue(schedule: RefreshSchedule, now: number, intervalMs: number): boolean {
  return now >= schedule.retryAfter && now - schedule.lastSuccess >= intervalMs;
}

export function afterSuccess(now: number): RefreshSchedule {
  return { lastSuccess: now, retryAfter: 0, failures: 0 };
}

export function backoffMs(failures: number): number {
  return Math.min(BACKOFF_CAP_MS, MINUTE_MS * 2 ** Math.min(failures, 4));
}

export function afterFailure(schedule: RefreshSchedule, now: number): RefreshSchedule {
  return { lastSuccess: schedule.lastSuccess, retryAfter: now + backoffMs(schedule.failures), failures: schedule.failures + 1 };
}
