// The account's own business: profile, plans, orders, recharges, invitations, devices, notices
// and support. Both the operator API and the provider's API answer from these functions.
import {
  findUser,
  nowSeconds,
  ORDER_CANCELLED,
  ORDER_COMPLETED,
  ORDER_PENDING,
  ORDER_PROCESSING,
  PERIODS,
  randomAlnum,
  tradeNo,
  type Order,
  type Period,
  type State,
  type User,
} from './state.js';
import { ApiError } from './http.js';

export interface Ctx {
  state: State;
  user: User;
  payload: Record<string, unknown>;
  query: URLSearchParams;
  origin: string;
}

const DEVICE_PAGE = 50;
const MESSAGE_PAGE = 50;
const INVITE_PAGE = 10;
const MAX_INVITE_CODES = 5;
const ONLINE_WINDOW_S = 600;
const RECHARGE_MIN_CENTS = 1000;
const RECHARGE_MAX_CENTS = 100000;
// A paid order stays "opening" (status 1) this long before it completes, as the panel's queue does.
export const PAID_OPENING_MS = 1500;
export const PAYMENT_PAGE_PREFIX = '/pay/';
const PERIOD_DAYS: Record<string, number> = {
  month_price: 30,
  quarter_price: 90,
  half_year_price: 180,
  year_price: 365,
  two_year_price: 730,
  three_year_price: 1095,
};

function bad(message: string, status = 400): never {
  throw new ApiError(status, message);
}

function tradeNoArg(ctx: Ctx): string {
  const raw = ctx.query.get('trade_no') ?? ctx.payload.trade_no;
  if (typeof raw !== 'string' || !/^[A-Za-z0-9_-]{1,80}$/.test(raw)) bad('订单号无效');
  return raw;
}

function positiveInt(value: unknown): number | null {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0 ? value : null;
}

export function me(ctx: Ctx) {
  const u = ctx.user;
  return {
    id: u.id,
    email: u.email,
    balance: u.balance,
    commission_balance: u.commissionBalance,
    nickname: u.nickname,
    name: u.name,
    avatar: u.avatar,
    plan_id: u.planId,
    expired_at: u.expiredAt,
    created_at: u.createdAt,
  };
}

export function subscription(ctx: Ctx) {
  const u = ctx.user;
  const plan = ctx.state.plans.find((p) => p.id === u.planId);
  return {
    plan_id: u.planId,
    plan: plan ? { id: plan.id, name: plan.name } : null,
    u: u.u,
    d: u.d,
    transfer_enable: u.transferEnable,
    expired_at: u.expiredAt,
    reset_day: u.expiredAt === null ? null : 15,
  };
}

export function profile(ctx: Ctx) {
  return { nickname: ctx.user.nickname, avatar: ctx.user.avatar };
}

const AVATAR_LIMIT_BYTES = 512 * 1024;

export function profileSave(ctx: Ctx) {
  const { nickname, avatar } = ctx.payload;
  if (typeof nickname !== 'string' || [...nickname.trim()].length > 32) bad('昵称需为 1–32 个字符');
  if (avatar !== undefined) {
    if (typeof avatar !== 'string') bad('头像格式无效');
    if (avatar !== '' && !/^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(avatar)) bad('头像须为 JPEG 图片');
    if (avatar.length > AVATAR_LIMIT_BYTES) bad('头像图片过大');
    ctx.user.avatar = avatar;
  }
  ctx.user.nickname = nickname.trim();
  return profile(ctx);
}

export function plans(ctx: Ctx) {
  return ctx.state.plans.map((p) => ({ ...p }));
}

function orderView(state: State, o: Order) {
  const plan = state.plans.find((p) => p.id === o.plan_id);
  return {
    trade_no: o.trade_no,
    status: o.status,
    type: o.type,
    period: o.period,
    is_recharge: o.is_recharge,
    plan_id: o.plan_id,
    plan: plan ? { id: plan.id, name: plan.name } : o.is_recharge ? { id: null, name: '余额充值' } : null,
    created_at: o.created_at,
    updated_at: o.updated_at,
    total_amount: o.total_amount,
    discount_amount: o.discount_amount,
    surplus_amount: o.surplus_amount,
    balance_amount: o.balance_amount,
    refund_amount: o.refund_amount,
    handling_amount: o.handling_amount,
    payment_id: o.payment_id,
  };
}

// Paid orders whose opening time is over complete; every read of an order passes here first.
function settle(state: State) {
  const now = Date.now();
  for (const o of state.orders) {
    if (o.status === ORDER_PROCESSING && o.settles_at !== undefined && o.settles_at <= now) completeOrder(state, o);
  }
}

export function orders(ctx: Ctx) {
  settle(ctx.state);
  return ctx.state.orders
    .filter((o) => o.userId === ctx.user.id)
    .sort((a, b) => b.created_at - a.created_at)
    .map((o) => orderView(ctx.state, o));
}

function findOrder(ctx: Ctx, recharge: boolean): Order {
  const no = tradeNoArg(ctx);
  settle(ctx.state);
  const order = ctx.state.orders.find((o) => o.trade_no === no && o.userId === ctx.user.id);
  if (!order || order.is_recharge !== recharge) bad('订单不存在', 404);
  return order;
}

export const orderDetail = (ctx: Ctx) => orderView(ctx.state, findOrder(ctx, false));
export const rechargeDetail = (ctx: Ctx) => orderView(ctx.state, findOrder(ctx, true));
export const orderCheck = (ctx: Ctx) => findOrder(ctx, false).status;
export const rechargeCheck = (ctx: Ctx) => findOrder(ctx, true).status;

function cancel(ctx: Ctx, recharge: boolean) {
  const order = findOrder(ctx, recharge);
  if (order.status !== ORDER_PENDING) bad('只可以取消待支付订单');
  order.status = ORDER_CANCELLED;
  order.updated_at = nowSeconds();
  return true;
}
export const orderCancel = (ctx: Ctx) => cancel(ctx, false);
export const rechargeCancel = (ctx: Ctx) => cancel(ctx, true);

export function payments(ctx: Ctx) {
  return ctx.state.payments.map((p) => ({ ...p }));
}

function periodArg(value: unknown): Period {
  if (typeof value !== 'string' || !(PERIODS as readonly string[]).includes(value)) bad('订阅周期无效');
  return value as Period;
}

function findCoupon(ctx: Ctx, code: unknown, planId: number) {
  if (typeof code !== 'string' || code.trim() === '') bad('优惠券不能为空');
  const coupon = ctx.state.coupons.find((c) => c.code.toLowerCase() === code.trim().toLowerCase());
  if (!coupon) bad('优惠券无效');
  if (coupon.limit_plan_ids && !coupon.limit_plan_ids.includes(planId)) bad('该优惠券不适用于此订阅');
  return coupon;
}

export function coupon(ctx: Ctx) {
  const planId = positiveInt(ctx.payload.plan_id) ?? bad('套餐不存在');
  periodArg(ctx.payload.period);
  const c = findCoupon(ctx, ctx.payload.code, planId);
  return { code: c.code, name: c.name, type: c.type, value: c.value, limit_plan_ids: c.limit_plan_ids };
}

export function orderCreate(ctx: Ctx) {
  const planId = positiveInt(ctx.payload.plan_id) ?? bad('套餐不存在');
  const plan = ctx.state.plans.find((p) => p.id === planId) ?? bad('套餐不存在');
  const period = periodArg(ctx.payload.period);
  const price = plan[period];
  if (price === null) bad('该订阅周期无法进行购买');
  let discount = 0;
  const code = ctx.payload.coupon_code;
  if (typeof code === 'string' && code.trim() !== '') {
    const c = findCoupon(ctx, code, planId);
    discount = c.type === 1 ? Math.min(price, c.value) : Math.floor((price * c.value) / 100);
  }
  const u = ctx.user;
  const active = u.expiredAt !== null && u.expiredAt > nowSeconds();
  const type = period === 'reset_price' ? 4 : u.planId === planId && active ? 2 : active && u.planId !== null ? 3 : 1;
  const now = nowSeconds();
  const order: Order = {
    trade_no: tradeNo(),
    userId: u.id,
    plan_id: planId,
    period,
    type,
    status: ORDER_PENDING,
    is_recharge: false,
    total_amount: price - discount,
    discount_amount: discount,
    surplus_amount: 0,
    balance_amount: 0,
    refund_amount: 0,
    handling_amount: 0,
    payment_id: null,
    coupon_code: discount > 0 ? String(code) : null,
    created_at: now,
    updated_at: now,
  };
  ctx.state.orders.push(order);
  return order.trade_no;
}

export function rechargeConfig() {
  // The panel names the limits in yuan.
  return { currency: 'CNY', enabled: true, min_amount: RECHARGE_MIN_CENTS / 100, max_amount: RECHARGE_MAX_CENTS / 100, supported_payment_methods: ['AlipayF2F', 'WechatPayNative'] };
}

export function rechargeCreate(ctx: Ctx) {
  const amount = ctx.payload.amount;
  if (typeof amount !== 'number' || !Number.isSafeInteger(amount) || amount < RECHARGE_MIN_CENTS || amount > RECHARGE_MAX_CENTS) {
    bad('充值金额需在 10 元到 1000 元之间');
  }
  const now = nowSeconds();
  const order: Order = {
    trade_no: tradeNo(),
    userId: ctx.user.id,
    plan_id: null,
    period: 'deposit',
    type: 5,
    status: ORDER_PENDING,
    is_recharge: true,
    total_amount: amount,
    discount_amount: 0,
    surplus_amount: 0,
    balance_amount: 0,
    refund_amount: 0,
    handling_amount: 0,
    payment_id: null,
    coupon_code: null,
    created_at: now,
    updated_at: now,
  };
  ctx.state.orders.push(order);
  return order.trade_no;
}

// The payment provider's answer: the order is paid and opens a moment later.
export function payOrder(order: Order) {
  if (order.status !== ORDER_PENDING) return false;
  order.status = ORDER_PROCESSING;
  order.updated_at = nowSeconds();
  order.settles_at = Date.now() + PAID_OPENING_MS;
  return true;
}

// Marks an order paid and gives the account what it bought.
export function completeOrder(state: State, order: Order) {
  if (order.status !== ORDER_PENDING && order.status !== ORDER_PROCESSING) return false;
  delete order.settles_at;
  const user = findUser(state, order.userId);
  if (!user) return false;
  const now = nowSeconds();
  order.status = ORDER_COMPLETED;
  order.updated_at = now;
  if (order.is_recharge) {
    user.balance += order.total_amount;
    return true;
  }
  const plan = state.plans.find((p) => p.id === order.plan_id);
  if (!plan) return true;
  if (order.period === 'reset_price') {
    user.u = 0;
    user.d = 0;
    return true;
  }
  const days = PERIOD_DAYS[order.period];
  const base = user.planId === plan.id && user.expiredAt !== null && user.expiredAt > now ? user.expiredAt : now;
  user.planId = plan.id;
  user.transferEnable = plan.transfer_enable * 1024 ** 3;
  user.expiredAt = days === undefined ? null : base + days * 86400;
  return true;
}

function checkout(ctx: Ctx, recharge: boolean) {
  const order = findOrder(ctx, recharge);
  if (order.status !== ORDER_PENDING) bad('订单已支付或已取消');
  const method = positiveInt(ctx.payload.method);
  const payment = ctx.state.payments.find((p) => p.id === method);
  if (!payment) bad('支付方式不可用');
  if (recharge && !rechargeConfig().supported_payment_methods.includes(payment.payment)) bad('该支付方式不支持充值');
  order.payment_id = payment.id;
  order.handling_amount = Math.round((order.total_amount * (payment.handling_fee_percent ?? 0)) / 100) + (payment.handling_fee_fixed ?? 0);
  if (order.total_amount === 0) {
    completeOrder(ctx.state, order);
    return { type: -1, data: true };
  }
  if (payment.payment === 'AlipayF2F') {
    // The code a phone scans opens the same payment page.
    return { type: 0, data: `${ctx.origin}${PAYMENT_PAGE_PREFIX}${order.trade_no}?method=${payment.id}` };
  }
  return { type: 1, data: `${ctx.origin}${PAYMENT_PAGE_PREFIX}${order.trade_no}?method=${payment.id}` };
}
export const orderCheckout = (ctx: Ctx) => checkout(ctx, false);
export const rechargeCheckout = (ctx: Ctx) => checkout(ctx, true);

export function invite(ctx: Ctx) {
  const u = ctx.user;
  const total = ctx.state.commissions.filter((c) => c.userId === u.id).reduce((s, c) => s + c.get_amount, 0);
  return {
    codes: u.inviteCodes.map((code) => ({ code, status: 0, pv: 0, created_at: u.createdAt })),
    stat: [u.invitedUsers, total, u.commissionPending, u.commissionRate, u.commissionBalance],
  };
}

export function inviteCreate(ctx: Ctx) {
  if (ctx.user.inviteCodes.length >= MAX_INVITE_CODES) return false;
  ctx.user.inviteCodes.push(randomAlnum(8).toUpperCase());
  return true;
}

export function inviteDetails(ctx: Ctx) {
  const raw = Number(ctx.query.get('current') ?? '1');
  const page = Number.isSafeInteger(raw) && raw >= 1 ? Math.min(raw, 10000) : 1;
  const all = ctx.state.commissions.filter((c) => c.userId === ctx.user.id).sort((a, b) => b.created_at - a.created_at);
  return {
    data: all.slice((page - 1) * INVITE_PAGE, page * INVITE_PAGE).map(({ id, trade_no, created_at, get_amount }) => ({ id, trade_no, created_at, get_amount })),
    total: all.length,
  };
}

export function commissionTransfer(ctx: Ctx) {
  const amount = ctx.payload.transfer_amount;
  if (typeof amount !== 'number' || !Number.isSafeInteger(amount) || amount <= 0) bad('转入金额无效');
  if (amount > ctx.user.commissionBalance) return false;
  ctx.user.commissionBalance -= amount;
  ctx.user.balance += amount;
  return true;
}

export function devices(ctx: Ctx, currentDeviceId: number | null) {
  const beforeRaw = ctx.query.get('before');
  const before = beforeRaw !== null && /^\d+$/.test(beforeRaw) ? Number(beforeRaw) : Number.MAX_SAFE_INTEGER;
  const now = nowSeconds();
  return ctx.state.devices
    .filter((d) => d.userId === ctx.user.id && !d.revoked && d.id < before)
    .sort((a, b) => b.id - a.id)
    .slice(0, DEVICE_PAGE)
    .map((d) => ({
      id: d.id,
      name: d.name,
      platform: d.platform,
      online: now - d.lastSeen <= ONLINE_WINDOW_S,
      login_at: d.loginAt,
      online_since: d.onlineSince,
      country: d.country,
      version: d.version,
      current: d.id === currentDeviceId,
    }));
}

export function notifications(ctx: Ctx) {
  return ctx.state.notices
    .slice()
    .sort((a, b) => b.id - a.id)
    .map((n) => ({ id: n.id, kind: n.kind, title: n.title, body: n.body, created_at: n.created_at, is_read: n.readBy.has(ctx.user.id) }));
}

export function notificationRead(ctx: Ctx) {
  const ids = ctx.payload.ids;
  if (!Array.isArray(ids) || ids.length > 500 || !ids.every((i) => positiveInt(i) !== null)) bad('通知编号无效');
  const marked: number[] = [];
  for (const n of ctx.state.notices) {
    if ((ids as number[]).includes(n.id)) {
      n.readBy.add(ctx.user.id);
      marked.push(n.id);
    }
  }
  return { ids: marked };
}

export function supportReadState(state: State, userId: number) {
  let r = state.supportRead.get(userId);
  if (!r) {
    r = { admin_read: 0, user_read: 0, purged_through: 0, closed_through: 0 };
    state.supportRead.set(userId, r);
  }
  return r;
}

export function supportMessages(ctx: Ctx) {
  const beforeRaw = ctx.query.get('before');
  const before = beforeRaw !== null && /^\d+$/.test(beforeRaw) ? Number(beforeRaw) : Number.MAX_SAFE_INTEGER;
  const read = supportReadState(ctx.state, ctx.user.id);
  const mine = ctx.state.messages.filter((m) => m.userId === ctx.user.id && m.id < before && m.id > read.purged_through);
  return mine.slice(-MESSAGE_PAGE).map(({ userId: _owner, ...m }) => m);
}

export function supportRead(ctx: Ctx) {
  const read = supportReadState(ctx.state, ctx.user.id);
  const unread = ctx.state.messages.filter((m) => m.userId === ctx.user.id && m.sender !== 'user' && m.id > read.user_read).length;
  return { unread, ...read };
}

export function supportMarkRead(ctx: Ctx) {
  const id = positiveInt(ctx.payload.id) ?? bad('消息编号无效');
  const read = supportReadState(ctx.state, ctx.user.id);
  read.user_read = Math.max(read.user_read, id);
  return supportRead(ctx);
}

export function supportPolicy() {
  return {
    image: true,
    video: true,
    file: true,
    image_mb: 10,
    video_mb: 50,
    file_mb: 20,
    image_batch_mb: 50,
    video_batch_mb: 200,
    file_batch_mb: 100,
    support_service_start: '09:00',
    support_service_end: '23:30',
    support_status: 'online',
    support_description: '人工客服在线时间 09:00–23:30（北京时间），其余时间可留言。',
  };
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The payment provider's page for one order: the amount and one button that pays it. Plain HTML
// without script, so it works in any window.
export function paymentPage(state: State, no: string, paid: boolean): string | null {
  const order = state.orders.find((o) => o.trade_no === no);
  if (!order) return null;
  const amount = ((order.total_amount + order.handling_amount) / 100).toFixed(2);
  const body =
    order.status === ORDER_PENDING && !paid
      ? `<form method="post" action="${PAYMENT_PAGE_PREFIX}${escapeHtml(order.trade_no)}"><button id="pay" type="submit">确认付款 ¥${amount}</button></form>`
      : `<p id="paid">${order.status === ORDER_CANCELLED ? '订单已取消' : '付款成功，请返回客户端'}</p>`;
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>收银台</title></head><body><h1>收银台</h1><p>订单号 <span id="trade-no">${escapeHtml(order.trade_no)}</span></p><p>应付 ¥${amount}</p>${body}</body></html>`;
}
