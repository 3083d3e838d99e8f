// Plans, orders and recharges as plain values: money in integer cents, periods, filters, coupons,
// fees and the texts the operator's answers turn into. The stores and screens build on these.
import { formatNumber } from "../../i18n/format";

export const NO_PRICE = "暂无价格";
export const NO_TIME = "暂未提供";

// Money travels in integer cents; only the display divides.
export function priceText(cents: unknown, locale: string): string {
  if (typeof cents !== "number" || !Number.isFinite(cents)) return NO_PRICE;
  return `¥${formatNumber(cents / 100, locale, 2)}`;
}

const MILLISECONDS_FROM = 1e12;

export function timeText(value: unknown, locale: string): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return NO_TIME;
  const date = new Date(value >= MILLISECONDS_FROM ? value : value * 1000);
  if (Number.isNaN(date.getTime())) return NO_TIME;
  return new Intl.DateTimeFormat(locale, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  }).format(date);
}

export const PERIODS = [
  ["month_price", "月付", "月"],
  ["quarter_price", "季付", "季"],
  ["half_year_price", "半年付", "半年"],
  ["year_price", "年付", "年"],
  ["two_year_price", "两年付", "两年"],
  ["three_year_price", "三年付", "三年"],
  ["onetime_price", "一次性", "一次性"],
  ["reset_price", "流量重置", "流量重置"],
] as const;

export type PeriodKey = (typeof PERIODS)[number][0];

export function periodLabel(key: string): string {
  return PERIODS.find((entry) => entry[0] === key)?.[1] ?? key;
}

export function periodShort(key: string): string {
  return PERIODS.find((entry) => entry[0] === key)?.[2] ?? key;
}

const ONE_OFF = new Set<string>(["onetime_price", "reset_price"]);

export interface Plan {
  id: number;
  name: string;
  content?: unknown;
  capacity_limit?: unknown;
  [period: string]: unknown;
}

export function periodPrice(plan: Plan, key: string): number | null {
  const price = plan[key];
  return typeof price === "number" && Number.isFinite(price) ? price : null;
}

// A plan sold by the month is not also sold as a one-off.
export function offeredPeriods(plan: Plan): PeriodKey[] {
  const priced = PERIODS.map((entry) => entry[0]).filter((key) => periodPrice(plan, key) !== null);
  return priced.some((key) => !ONE_OFF.has(key)) ? priced.filter((key) => key !== "onetime_price") : priced;
}

export const PLAN_FILTERS = [
  ["all", "全部"],
  ["subscription", "周期订阅"],
  ["usage", "按量付费"],
] as const;

export type PlanFilter = (typeof PLAN_FILTERS)[number][0];

function passes(filter: PlanFilter, key: string): boolean {
  if (filter === "subscription") return !ONE_OFF.has(key);
  if (filter === "usage") return key === "onetime_price";
  return true;
}

// The period a plan's card shows under a filter; null hides the plan there.
export function shownPeriod(plan: Plan, filter: PlanFilter): PeriodKey | null {
  return offeredPeriods(plan).find((key) => passes(filter, key)) ?? null;
}

export function canBuy(plan: Plan): boolean {
  if (typeof plan.capacity_limit === "string" || plan.capacity_limit === 0) return false;
  return PERIODS.some((entry) => periodPrice(plan, entry[0]) !== null);
}

// Cached and fetched plan lists keep only entries that can be told apart and named.
export function acceptPlans(value: unknown): Plan[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (entry): entry is Plan =>
      !!entry && typeof entry === "object" && typeof (entry as Plan).id === "number" && typeof (entry as Plan).name === "string",
  );
}

export interface Coupon {
  type: unknown;
  value: unknown;
}

export const COUPON_INVALID = "优惠码数据无效";

// The discount in cents a coupon gives on a price, or the reason it cannot.
export function couponDiscount(coupon: Coupon, price: number): number {
  const { type, value } = coupon;
  if ((type !== 1 && type !== 2) || typeof value !== "number" || !Number.isFinite(value) || value < 0 || (type === 2 && value > 100)) {
    throw new Error(COUPON_INVALID);
  }
  const raw = type === 1 ? Math.round(value) : Math.round((price * value) / 100);
  return Math.min(Math.max(raw, 0), price);
}

export interface Order {
  trade_no: string;
  status?: unknown;
  type?: unknown;
  period?: unknown;
  is_recharge?: unknown;
  plan?: { name?: unknown } | null;
  created_at?: unknown;
  total_amount?: unknown;
  discount_amount?: unknown;
  surplus_amount?: unknown;
  balance_amount?: unknown;
  refund_amount?: unknown;
  handling_amount?: unknown;
  payment_id?: unknown;
}

export function isRecharge(order: Order | null | undefined): boolean {
  return !!order && (order.type === 5 || order.period === "deposit" || order.is_recharge === true);
}

// The family of actions an order is checked, paid and cancelled with.
export function actionFamily(order: Order | null | undefined): "order" | "recharge" {
  return isRecharge(order) ? "recharge" : "order";
}

export const ORDER_STATUS: Record<number, string> = { 0: "待支付", 1: "开通中", 2: "已取消", 3: "已完成", 4: "已折抵" };

export function statusLabel(status: unknown): string {
  return typeof status === "number" ? (ORDER_STATUS[status] ?? "未知状态") : "未知状态";
}

export function cents(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export interface PaymentMethod {
  id: number;
  name: string;
  payment: string;
  handling_fee_percent?: unknown;
  handling_fee_fixed?: unknown;
}

export function acceptMethods(value: unknown): PaymentMethod[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (entry): entry is PaymentMethod =>
      !!entry && typeof entry === "object" && typeof (entry as PaymentMethod).id === "number" && typeof (entry as PaymentMethod).name === "string",
  );
}

export function handlingFee(base: number, method: PaymentMethod | null | undefined): number {
  if (!method) return 0;
  return Math.round((base * cents(method.handling_fee_percent)) / 100 + cents(method.handling_fee_fixed));
}

// "手续费 1% + ¥1.00", "免手续费", or nothing when the method names no fee.
export function feeText(method: PaymentMethod, locale: string): string {
  const parts: string[] = [];
  const percent = method.handling_fee_percent;
  const fixed = method.handling_fee_fixed;
  if (typeof percent === "number" && percent > 0) parts.push(`${formatNumber(percent, locale)}%`);
  if (typeof fixed === "number" && fixed > 0) parts.push(priceText(fixed, locale));
  if (parts.length > 0) return `手续费 ${parts.join(" + ")}`;
  return typeof percent === "number" && typeof fixed === "number" ? "免手续费" : "";
}

export type MethodIcon = "alipay" | "wechat" | "usdt" | null;

export function methodIcon(name: string): MethodIcon {
  if (/支付宝|alipay/i.test(name)) return "alipay";
  if (/微信|wechat|weixin/i.test(name)) return "wechat";
  if (/usdt|tether/i.test(name)) return "usdt";
  return null;
}

export const HTTPS_REQUIRED = "支付链接必须使用 HTTPS";

// Only an https address opens a payment window.
export function paymentAddress(value: unknown): string {
  if (typeof value !== "string") throw new Error(HTTPS_REQUIRED);
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(HTTPS_REQUIRED);
  }
  if (url.protocol !== "https:") throw new Error(HTTPS_REQUIRED);
  return url.href;
}

export const UNFINISHED_ORDER = "请先处理未完成订单";
export const CREATE_TIMEOUT = "请求超时，请查订单，勿重复提交";

// What the purchase dialog says for a failed order creation, and whether it offers the orders.
export function creationError(text: string): { text: string; showOrders: boolean } {
  if (/未付款|未支付|待支付|开通中/.test(text)) return { text: UNFINISHED_ORDER, showOrders: true };
  if (/超时|timeout/i.test(text)) return { text: CREATE_TIMEOUT, showOrders: false };
  return { text, showOrders: false };
}

export const MAX_RECHARGE_CENTS = 2_000_000_000;
const AMOUNT = /^(\d+)(?:\.(\d{1,2}))?$/;

// A typed amount in cents, read digit by digit so no binary fraction ever enters; null when it
// is not an amount the recharge accepts.
export function amountCents(text: string): number | null {
  const match = AMOUNT.exec(text.trim());
  if (!match) return null;
  const whole = Number(match[1]);
  const fraction = Number((match[2] ?? "").padEnd(2, "0"));
  const value = whole * 100 + fraction;
  return Number.isSafeInteger(value) && value > 0 && value <= MAX_RECHARGE_CENTS ? value : null;
}

export interface RechargeConfig {
  currency?: unknown;
  enabled?: unknown;
  min_amount?: unknown;
  max_amount?: unknown;
  supported_payment_methods?: unknown;
}

export const CURRENCY_UNSUPPORTED = "暂不支持此充值币种";

export function acceptRechargeConfig(value: unknown): RechargeConfig {
  const config = (value && typeof value === "object" ? value : {}) as RechargeConfig;
  if (config.currency !== "CNY") throw new Error(CURRENCY_UNSUPPORTED);
  return config;
}

export function supportedMethods(methods: PaymentMethod[], config: RechargeConfig): PaymentMethod[] {
  const codes = Array.isArray(config.supported_payment_methods) ? config.supported_payment_methods : [];
  return methods.filter((method) => codes.includes(method.payment));
}

export function limitCents(yuan: unknown): number {
  return typeof yuan === "number" && Number.isFinite(yuan) ? Math.round(yuan * 100) : 0;
}

export const RECHARGE_PRESETS = [50, 100, 300, 500] as const;

export function shownPresets(config: RechargeConfig | null): number[] {
  if (!config) return [];
  const min = limitCents(config.min_amount);
  const max = limitCents(config.max_amount);
  return RECHARGE_PRESETS.filter((yuan) => yuan * 100 >= min && (max <= 0 || yuan * 100 <= max));
}

export const AMOUNT_REQUIRED = "请输入金额，最多两位小数";
export const AMOUNT_OUT_OF_RANGE = "充值金额超出范围";

// The amount a recharge may be created with, or the reason it may not.
export function rechargeAmount(text: string, config: RechargeConfig | null): number {
  const amount = amountCents(text);
  if (!config || config.enabled !== true || amount === null) throw new Error(AMOUNT_REQUIRED);
  const max = limitCents(config.max_amount);
  if (amount < limitCents(config.min_amount) || (max > 0 && amount > max)) throw new Error(AMOUNT_OUT_OF_RANGE);
  return amount;
}
