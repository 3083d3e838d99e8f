// The account screen's rules that need no React: the revocation texts, the e-mail checks, the
// captcha payload key and origin, and the account view cache kept in web storage.
import { readItem, removeItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";

// The application this build belongs to; the backend holds the same value, and an operator
// configuration for another application is refused.
export const APPLICATION_ID = "app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez";

// The operator's texts for a revoked device, and the backend's own: it answers "设备已下线，请重新登录"
// when the operator marked the session revoked by header, and for every session action after it.
export const REVOKED_TEXTS = ["设备已强制下线", "设备登录已撤销", "设备已下线"] as const;
export const SIGNED_OUT_TEXTS = ["登录已过期", ...REVOKED_TEXTS] as const;

export function isRevocation(text: string): boolean {
  return REVOKED_TEXTS.some((part) => text.includes(part));
}

// An expired session or a revoked device: the forms come back without an error of their own.
export function endsSession(text: string): boolean {
  return SIGNED_OUT_TEXTS.some((part) => text.includes(part));
}

export type FormMode = "login" | "register" | "forgot";

const SETTINGS_FIELDS = [
  "name",
  "logo",
  "login",
  "register",
  "forgot",
  "subscription",
  "refresh_minutes",
  "doh_url",
  "allow_rule_source_change",
  "rule_source",
  "default_mode",
  "allow_mode_change",
  "allow_system_proxy",
  "allow_tun",
  "terms_url",
  "privacy_url",
  "help_articles",
] as const;

const GUEST_FIELDS = [
  "is_email_verify",
  "is_invite_force",
  "is_captcha",
  "is_recaptcha",
  "email_whitelist_suffix",
  "captcha_type",
  "app_url",
  "recaptcha_site_key",
  "recaptcha_v3_site_key",
  "turnstile_site_key",
] as const;

export type Settings = Partial<Record<(typeof SETTINGS_FIELDS)[number], unknown>> & Record<string, unknown>;

export interface ClientConfig {
  application_id?: unknown;
  settings?: Settings;
  business_origin?: unknown;
}

export type Guest = Partial<Record<(typeof GUEST_FIELDS)[number], unknown>>;

export interface User {
  id?: unknown;
  email?: unknown;
  balance?: unknown;
  nickname?: unknown;
  name?: unknown;
}

export interface Subscription {
  plan?: { id?: unknown; name?: unknown } | null;
  u?: unknown;
  d?: unknown;
  transfer_enable?: unknown;
  expired_at?: unknown;
}

export function hasPlan(sub: Subscription | null | undefined): boolean {
  const plan = sub?.plan;
  if (!plan || typeof plan !== "object") return false;
  return (plan.id !== undefined && plan.id !== null && plan.id !== "") || (plan.name !== undefined && plan.name !== null && plan.name !== "");
}

export function truthy(value: unknown): boolean {
  return value === true || value === 1 || value === "1" || value === "true";
}

// ---- e-mail -------------------------------------------------------------------------------

const SUFFIX = /^[a-z0-9.-]*\.[a-z]{2,}$/;

// The operator's allowed address suffixes, cleaned; an empty list allows every address.
export function allowedSuffixes(value: unknown): string[] {
  const items = Array.isArray(value) ? value : typeof value === "string" ? value.split(/[\s,;]+/) : [];
  const kept: string[] = [];
  for (const item of items) {
    if (typeof item !== "string") continue;
    let suffix = item.trim().toLowerCase();
    if (suffix.startsWith("@")) suffix = suffix.slice(1);
    if (SUFFIX.test(suffix) && !kept.includes(suffix)) kept.push(suffix);
  }
  return kept;
}

export function suffixAllowed(email: string, suffixes: readonly string[]): boolean {
  if (suffixes.length === 0) return true;
  const address = email.trim().toLowerCase();
  const at = address.indexOf("@");
  return at >= 0 && suffixes.includes(address.slice(at + 1));
}

export function suffixError(suffixes: readonly string[]): string {
  return `不支持此邮箱，请使用：${suffixes.join("、")}`;
}

// name@domain.tld: no white space, one at sign, a dot inside the domain.
export function validEmail(email: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim());
}

export function codeNeeded(mode: FormMode, guest: Guest | null): boolean {
  return mode === "forgot" || (mode === "register" && truthy(guest?.is_email_verify));
}

export function captchaNeeded(guest: Guest | null): boolean {
  return truthy(guest?.is_captcha) || truthy(guest?.is_recaptcha);
}

export type CaptchaKind = "turnstile" | "recaptcha-v3" | "recaptcha";

export function captchaKind(guest: Guest | null): CaptchaKind {
  const type = guest?.captcha_type;
  return type === "turnstile" ? "turnstile" : type === "recaptcha-v3" ? "recaptcha-v3" : "recaptcha";
}

// The payload key the operator reads the captcha token from.
export function captchaTokenKey(guest: Guest | null): string {
  const kind = captchaKind(guest);
  return kind === "turnstile" ? "turnstile_token" : kind === "recaptcha-v3" ? "recaptcha_v3_token" : "recaptcha_data";
}

export function captchaSiteKey(guest: Guest | null): string {
  const kind = captchaKind(guest);
  const key = kind === "turnstile" ? guest?.turnstile_site_key : kind === "recaptcha-v3" ? guest?.recaptcha_v3_site_key : guest?.recaptcha_site_key;
  return typeof key === "string" ? key.trim() : "";
}

// The origin the captcha page is loaded from: only an https URL without credentials.
export function captchaOrigin(guest: Guest | null): string | null {
  const text = guest?.app_url;
  if (typeof text !== "string" || text.trim() === "") return null;
  try {
    const url = new URL(text.trim());
    if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return null;
    return url.origin;
  } catch {
    return null;
  }
}

// ---- brand --------------------------------------------------------------------------------

export const BUILT_IN_BRAND_NAME = "岚帆加速器";

export interface Brand {
  name: string;
  logo: string;
}

export function brandOf(config: ClientConfig | null): Brand {
  const name = typeof config?.settings?.name === "string" ? config.settings.name.trim() : "";
  const logo = typeof config?.settings?.logo === "string" ? config.settings.logo : "";
  return { name: name || BUILT_IN_BRAND_NAME, logo };
}

// ---- account view cache -------------------------------------------------------------------

export const VIEW_CACHE_LIMIT = 256_000;

export function viewCacheKey(applicationId: string = APPLICATION_ID): string {
  return `${STORAGE_KEYS.accountViewStem}${applicationId}.v1`;
}

export interface AccountView {
  config: ClientConfig | null;
  guest: Guest | null;
  me: User | null;
  sub: Subscription | null;
}

export const EMPTY_VIEW: AccountView = { config: null, guest: null, me: null, sub: null };

function pick<K extends string>(source: unknown, keys: readonly K[]): Partial<Record<K, unknown>> {
  const out: Partial<Record<K, unknown>> = {};
  if (!source || typeof source !== "object") return out;
  for (const key of keys) {
    const value = (source as Record<string, unknown>)[key];
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function reducedView(view: AccountView, keepSignedIn: boolean): Record<string, unknown> {
  const sub = view.sub
    ? {
        ...(view.sub.plan ? { plan: pick(view.sub.plan, ["name"] as const) } : {}),
        ...pick(view.sub, ["u", "d", "transfer_enable", "expired_at"] as const),
      }
    : null;
  return {
    config: { application_id: view.config?.application_id, settings: pick(view.config?.settings, SETTINGS_FIELDS) },
    guest: view.guest ? pick(view.guest, GUEST_FIELDS) : null,
    me: keepSignedIn && view.me ? pick(view.me, ["id", "email", "balance", "nickname", "name"] as const) : null,
    sub: keepSignedIn ? sub : null,
  };
}

export function writeViewCache(view: AccountView, keepSignedIn: boolean): void {
  if (!view.config) return;
  writeItem("local", viewCacheKey(), JSON.stringify(reducedView(view, keepSignedIn)));
}

export function removeViewCache(): void {
  removeItem("local", viewCacheKey());
}

const asObject = (value: unknown) => (value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null);

export function readViewCache(): AccountView {
  const text = readItem("local", viewCacheKey());
  if (text === null || text.length > VIEW_CACHE_LIMIT) return EMPTY_VIEW;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return EMPTY_VIEW;
  }
  const root = asObject(parsed);
  const config = asObject(root?.config);
  if (!root || !config || config.application_id !== APPLICATION_ID || !asObject(config.settings)) return EMPTY_VIEW;
  return {
    config: config as ClientConfig,
    guest: asObject(root.guest) as Guest | null,
    me: asObject(root.me) as User | null,
    sub: asObject(root.sub) as Subscription | null,
  };
}

// ---- captcha messages ---------------------------------------------------------------------

export const CAPTCHA_TOKEN_LIMIT = 8192;
export const CAPTCHA_MESSAGE_TYPES = ["corvane-captcha", "qentra-captcha"] as const;

export type CaptchaMessage =
  | { kind: "ignored" }
  | { kind: "message"; height: number | null; token: string | null; error: boolean };

export interface CaptchaSource {
  frame: unknown; // the frame's window
  origin: string;
  channel: string;
}

// What one window message means for the captcha frame: nothing unless it comes from the frame's
// own window and origin and carries the frame's channel.
export function readCaptchaMessage(event: { source: unknown; origin: string; data: unknown }, expected: CaptchaSource): CaptchaMessage {
  if (expected.frame === null || event.source !== expected.frame || event.origin !== expected.origin) return { kind: "ignored" };
  const data = asObject(event.data);
  if (!data || data.channel !== expected.channel || !(CAPTCHA_MESSAGE_TYPES as readonly unknown[]).includes(data.type)) {
    return { kind: "ignored" };
  }
  const height = typeof data.height === "number" && Number.isFinite(data.height) ? Math.min(540, Math.max(82, data.height)) : null;
  const token = typeof data.token === "string" && data.token !== "" && data.token.length <= CAPTCHA_TOKEN_LIMIT ? data.token : null;
  return { kind: "message", height, token, error: data.error !== undefined && data.error !== null && data.error !== false };
}
