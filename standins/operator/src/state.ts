// In-memory records of the operator: accounts, sessions, devices, plans, orders, notices and
// the support conversation. Everything lives for one run; /__admin/reset seeds it afresh.
import { randomBytes, scryptSync, timingSafeEqual } from 'node:crypto';

export interface NativeAccess {
  available: boolean;
  reason: string; // read when not available
}

export interface User {
  id: number;
  email: string;
  passwordHash: string;
  nickname: string;
  name: string;
  avatar: string;
  balance: number; // cents
  commissionBalance: number; // cents, available
  commissionPending: number; // cents, being confirmed
  commissionRate: number; // per cent
  invitedUsers: number;
  inviteCodes: string[];
  planId: number | null;
  u: number;
  d: number;
  transferEnable: number; // bytes
  expiredAt: number | null; // unix seconds
  createdAt: number;
  subscribeToken: string; // provider subscription token, 32 characters
  uuid: string;
  providerAuth: string; // Authorization of provider API calls
  lineUser: string; // credentials of the account's loopback lines
  linePassword: string;
  native: NativeAccess;
}

export type RevokeMode = 'header' | 'message';

export interface Session {
  token: string;
  userId: number;
  createdAt: number;
  deviceId: number | null;
  revoked: RevokeMode | null;
  expired: boolean;
}

export interface Device {
  id: number;
  userId: number;
  installation: string;
  machineKey: string;
  name: string;
  platform: string;
  osVersion: string;
  model: string;
  chip: string;
  architecture: string;
  clientKind: string;
  version: string;
  country: string;
  loginAt: number;
  onlineSince: number | null;
  lastSeen: number;
  revoked: boolean;
}

export interface Plan {
  id: number;
  name: string;
  content: string;
  capacity_limit: number | null;
  transfer_enable: number; // GiB
  month_price: number | null;
  quarter_price: number | null;
  half_year_price: number | null;
  year_price: number | null;
  two_year_price: number | null;
  three_year_price: number | null;
  onetime_price: number | null;
  reset_price: number | null;
}

export const PERIODS = [
  'month_price',
  'quarter_price',
  'half_year_price',
  'year_price',
  'two_year_price',
  'three_year_price',
  'onetime_price',
  'reset_price',
] as const;
export type Period = (typeof PERIODS)[number];

// Order status numbers as the panel reports them.
export const ORDER_PENDING = 0;
export const ORDER_PROCESSING = 1;
export const ORDER_CANCELLED = 2;
export const ORDER_COMPLETED = 3;
export const ORDER_DISCOUNTED = 4;

export interface Order {
  trade_no: string;
  userId: number;
  plan_id: number | null;
  period: string;
  type: number; // 1 new, 2 renewal, 3 upgrade, 4 traffic reset, 5 recharge
  status: number;
  is_recharge: boolean;
  total_amount: number;
  discount_amount: number;
  surplus_amount: number;
  balance_amount: number;
  refund_amount: number;
  handling_amount: number;
  payment_id: number | null;
  coupon_code: string | null;
  created_at: number;
  updated_at: number;
  // While paid and being opened (status 1): when the opening is done, in milliseconds.
  settles_at?: number;
}

export interface Coupon {
  code: string;
  name: string;
  type: 1 | 2; // 1 fixed amount in cents, 2 per cent off
  value: number;
  limit_plan_ids: number[] | null;
}

export interface PaymentMethod {
  id: number;
  name: string;
  payment: string;
  icon: string | null;
  handling_fee_percent: number | null;
  handling_fee_fixed: number | null;
}

export interface Notice {
  id: number;
  kind: 'announcement' | 'marketing';
  title: string;
  body: string;
  created_at: number;
  readBy: Set<number>;
}

export interface SupportMessage {
  id: number;
  userId: number;
  sender: 'user' | 'admin' | 'bot';
  type: 'text' | 'attachment';
  body: string;
  created_at: number;
  nonce: string | null;
  attachment_id?: string;
  attachment_name?: string;
  attachment_kind?: 'image' | 'video' | 'file';
  attachment_bytes?: number;
}

export interface Attachment {
  id: string;
  userId: number;
  name: string;
  kind: 'image' | 'video' | 'file';
  contentType: string;
  bytes: Buffer;
  createdAt: number;
}

export interface SupportRead {
  admin_read: number;
  user_read: number;
  purged_through: number;
  closed_through: number;
}

export interface CommissionRecord {
  id: number;
  userId: number;
  trade_no: string;
  created_at: number;
  get_amount: number;
}

export interface EmailCode {
  email: string;
  code: string;
  purpose: 'register' | 'forgot';
  expiresAt: number;
  attempts: number;
}

export interface State {
  users: User[];
  sessions: Map<string, Session>;
  devices: Device[];
  plans: Plan[];
  orders: Order[];
  coupons: Coupon[];
  payments: PaymentMethod[];
  notices: Notice[];
  messages: SupportMessage[];
  attachments: Map<string, Attachment>;
  uploadsByNonce: Map<string, number>; // `${userId}:${nonce}` -> message id, so a retried upload is not stored twice
  supportRead: Map<number, SupportRead>;
  supportTickets: Map<string, { userId: number; expiresAt: number }>;
  commissions: CommissionRecord[];
  emailCodes: Map<string, EmailCode>;
  nextId: { user: number; device: number; notice: number; message: number; commission: number };
  deviceStatistics: boolean;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function hashPassword(password: string): string {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, 32);
  return `${salt.toString('hex')}:${hash.toString('hex')}`;
}

export function checkPassword(password: string, stored: string): boolean {
  const [saltHex, hashHex] = stored.split(':');
  if (!saltHex || !hashHex) return false;
  const want = Buffer.from(hashHex, 'hex');
  const got = scryptSync(password, Buffer.from(saltHex, 'hex'), want.length);
  return timingSafeEqual(want, got);
}

export function randomToken(bytes: number): string {
  return randomBytes(bytes).toString('base64url');
}

export function randomAlnum(length: number): string {
  const alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
  const out: string[] = [];
  while (out.length < length) {
    for (const b of randomBytes(length * 2)) {
      if (b < 248 && out.length < length) out.push(alphabet[b % 62]!);
    }
  }
  return out.join('');
}

export function randomUuid(): string {
  return globalThis.crypto.randomUUID();
}

export function tradeNo(): string {
  const d = new Date();
  const stamp = `${d.getUTCFullYear()}${String(d.getUTCMonth() + 1).padStart(2, '0')}${String(d.getUTCDate()).padStart(2, '0')}`;
  return `${stamp}${randomBytes(8).toString('hex').toUpperCase()}`;
}

export function findUserByEmail(state: State, email: string): User | undefined {
  const wanted = email.trim().toLowerCase();
  return state.users.find((u) => u.email === wanted);
}

export function findUser(state: State, id: number): User | undefined {
  return state.users.find((u) => u.id === id);
}
