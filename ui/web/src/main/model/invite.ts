// Invitation codes, commission figures and records, the invitation link and the amount moved from
// commission into the balance, as plain values. Money is integer cents.

export const INVITE_PAGE_SIZE = 20;
export const LINK_FAILED = "邀请地址加载失败，请重试";
export const NO_CODE = "未获取到邀请码，请刷新";
export const AMOUNT_OUT_OF_RANGE = "请输入可用佣金范围内的金额，最多两位小数";

export interface InviteSummary {
  codes: string[];
  invited: number;
  total: number;
  pending: number;
  rate: number;
  available: number;
}

export interface CommissionRecord {
  id: number | string;
  tradeNo: string;
  createdAt: number | null;
  amount: number;
}

export interface CommissionPage {
  records: CommissionRecord[];
  total: number;
}

function finite(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function objectOf(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// The summary's figures travel by position: invited users, total commission, commission being
// confirmed, the rate in per cent, available commission.
export function acceptSummary(answer: unknown): InviteSummary {
  const body = objectOf(answer);
  if (!body) throw new Error("邀请数据格式错误");
  const codes = Array.isArray(body.codes)
    ? body.codes.flatMap((entry) => {
        const code = objectOf(entry)?.code;
        return typeof code === "string" && code !== "" ? [code] : [];
      })
    : [];
  const stat = Array.isArray(body.stat) ? body.stat : [];
  return {
    codes,
    invited: finite(stat[0]),
    total: finite(stat[1]),
    pending: finite(stat[2]),
    rate: finite(stat[3]),
    available: finite(stat[4]),
  };
}

export function acceptCommissionPage(answer: unknown): CommissionPage {
  const body = objectOf(answer);
  if (!body || !Array.isArray(body.data)) throw new Error("邀请数据格式错误");
  const records = body.data.flatMap((entry, index) => {
    const row = objectOf(entry);
    if (!row) return [];
    const id = typeof row.id === "number" || typeof row.id === "string" ? row.id : `row-${index}`;
    const created = typeof row.created_at === "number" && Number.isFinite(row.created_at) && row.created_at > 0 ? row.created_at : null;
    return [{ id, tradeNo: typeof row.trade_no === "string" ? row.trade_no : "", createdAt: created, amount: finite(row.get_amount) }];
  });
  return { records, total: Math.max(0, Math.floor(finite(body.total))) };
}

export function businessOrigin(config: unknown): string | null {
  const origin = objectOf(config)?.business_origin;
  return typeof origin === "string" && origin.trim() !== "" ? origin.trim() : null;
}

// The registration page of the operator's site with the code filled in. Only a plain http or
// https address without credentials is taken: the link goes to whoever the user shares it with.
export function invitationLink(origin: string, code: string): string {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    throw new Error(LINK_FAILED);
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username !== "" || url.password !== "") throw new Error(LINK_FAILED);
  const path = `${url.pathname.replace(/\/+$/, "")}/`;
  return `${url.origin}${path}#/register?code=${encodeURIComponent(code)}`;
}

const AMOUNT = /^\d+(?:\.\d{1,2})?$/;

// The cents an entered amount stands for, or null when it is not one the user may move.
export function transferCents(text: string, available: number): number | null {
  const trimmed = text.trim();
  if (!AMOUNT.test(trimmed)) return null;
  const value = Math.round(Number(trimmed) * 100);
  if (!Number.isSafeInteger(value) || value < 1 || value > available) return null;
  return value;
}

// The whole available commission in yuan, as the field takes it.
export function yuanText(cents: number): string {
  return (cents / 100).toFixed(2);
}

export function hasNextPage(page: number, total: number): boolean {
  return page * INVITE_PAGE_SIZE < total;
}
