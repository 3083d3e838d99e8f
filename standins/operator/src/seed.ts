// Demo data a person can sign in with and look around: two accounts, four plans, a few orders,
// devices, notices and a started support conversation.
import { createHash } from 'node:crypto';
import {
  hashPassword,
  nowSeconds,
  ORDER_CANCELLED,
  ORDER_COMPLETED,
  ORDER_PENDING,
  randomAlnum,
  randomToken,
  randomUuid,
  type State,
  type User,
} from './state.js';

export interface DemoAccount {
  email: string;
  password: string;
}

const GiB = 1024 ** 3;
const DAY = 86400;

export function makeUser(id: number, email: string, password: string, fields: Partial<User> = {}): User {
  return {
    id,
    email: email.trim().toLowerCase(),
    passwordHash: hashPassword(password),
    nickname: '',
    name: email.split('@')[0] ?? '',
    avatar: '',
    balance: 0,
    commissionBalance: 0,
    commissionPending: 0,
    commissionRate: 10,
    invitedUsers: 0,
    inviteCodes: [],
    planId: null,
    u: 0,
    d: 0,
    transferEnable: 0,
    expiredAt: null,
    createdAt: nowSeconds(),
    subscribeToken: randomAlnum(32),
    uuid: randomUuid(),
    providerAuth: randomToken(32),
    lineUser: `u${id}-${randomAlnum(6).toLowerCase()}`,
    linePassword: randomAlnum(20),
    native: { available: false, reason: 'plugin_unavailable' },
    ...fields,
  };
}

function fakeInstallation(label: string): string {
  return createHash('sha256').update(`demo-installation:${label}`).digest('hex');
}

export function seedState(demo: DemoAccount, trial: DemoAccount): State {
  const now = nowSeconds();
  const state: State = {
    users: [],
    sessions: new Map(),
    devices: [],
    plans: [
      {
        id: 1,
        name: '轻享版',
        content: '<p>每月 100 GB 流量</p><ul><li>香港、日本、新加坡线路</li><li>最多 3 台设备同时在线</li></ul>',
        capacity_limit: null,
        transfer_enable: 100,
        month_price: 1500,
        quarter_price: 4200,
        half_year_price: null,
        year_price: 15000,
        two_year_price: null,
        three_year_price: null,
        onetime_price: null,
        reset_price: 1000,
      },
      {
        id: 2,
        name: '标准版',
        content: '<p>每月 300 GB 流量</p><ul><li>全部地区线路，含 KVR 专线</li><li>最多 5 台设备同时在线</li><li>流媒体解锁</li></ul>',
        capacity_limit: null,
        transfer_enable: 300,
        month_price: 2800,
        quarter_price: 7800,
        half_year_price: 15000,
        year_price: 28000,
        two_year_price: 52000,
        three_year_price: null,
        onetime_price: null,
        reset_price: 1800,
      },
      {
        id: 3,
        name: '旗舰版',
        content: '<p>每月 1 TB 流量</p><ul><li>IPLC 专线优先</li><li>最多 10 台设备同时在线</li></ul>',
        capacity_limit: 200,
        transfer_enable: 1024,
        month_price: 6800,
        quarter_price: 19800,
        half_year_price: 38800,
        year_price: 72800,
        two_year_price: null,
        three_year_price: 198000,
        onetime_price: null,
        reset_price: 4800,
      },
      {
        id: 4,
        name: '按量流量包 200 GB',
        content: '<p>一次性 200 GB 流量，不限时长，用完为止</p>',
        capacity_limit: null,
        transfer_enable: 200,
        month_price: null,
        quarter_price: null,
        half_year_price: null,
        year_price: null,
        two_year_price: null,
        three_year_price: null,
        onetime_price: 3600,
        reset_price: null,
      },
    ],
    orders: [],
    coupons: [
      { code: 'WELCOME10', name: '新用户九折', type: 2, value: 10, limit_plan_ids: null },
      { code: 'YEAR50', name: '年付立减 50 元', type: 1, value: 5000, limit_plan_ids: [2, 3] },
    ],
    payments: [
      { id: 1, name: '支付宝', payment: 'AlipayF2F', icon: null, handling_fee_percent: null, handling_fee_fixed: null },
      { id: 2, name: '微信支付', payment: 'WechatPayNative', icon: null, handling_fee_percent: 1, handling_fee_fixed: null },
      { id: 3, name: 'USDT (TRC20)', payment: 'CoinPayments', icon: null, handling_fee_percent: null, handling_fee_fixed: 100 },
    ],
    notices: [
      {
        id: 1,
        kind: 'announcement',
        title: '春节期间线路维护通知',
        body: '**2 月 9 日凌晨 2:00–4:00** 将对香港、日本节点进行例行维护，期间可能出现短暂断线，请切换至其他地区线路。',
        created_at: now - 9 * DAY,
        readBy: new Set(),
      },
      {
        id: 2,
        kind: 'announcement',
        title: '新增新加坡 KVR 专线',
        body: '标准版及以上套餐现已开放新加坡 KVR 专线，在客户端「线路」页更新订阅即可看到。',
        created_at: now - 3 * DAY,
        readBy: new Set(),
      },
      {
        id: 3,
        kind: 'marketing',
        title: '年付套餐限时立减 50 元',
        body: '即日起至月底，标准版、旗舰版年付使用优惠码 `YEAR50` 立减 50 元。',
        created_at: now - DAY,
        readBy: new Set(),
      },
    ],
    messages: [],
    attachments: new Map(),
    uploadsByNonce: new Map(),
    supportRead: new Map(),
    supportTickets: new Map(),
    commissions: [],
    emailCodes: new Map(),
    nextId: { user: 3, device: 1, notice: 4, message: 1, commission: 1 },
    deviceStatistics: true,
  };

  const demoUser = makeUser(1, demo.email, demo.password, {
    nickname: '岚帆用户',
    balance: 2350,
    commissionBalance: 1280,
    commissionPending: 300,
    commissionRate: 20,
    invitedUsers: 4,
    inviteCodes: ['LF8K2Q', 'LFM3XZ'],
    planId: 2,
    u: Math.round(12.4 * GiB),
    d: Math.round(86.7 * GiB),
    transferEnable: 300 * GiB,
    expiredAt: now + 41 * DAY,
    createdAt: now - 200 * DAY,
    native: { available: true, reason: '' },
  });
  const trialUser = makeUser(2, trial.email, trial.password, {
    nickname: '',
    planId: 1,
    u: Math.round(3.1 * GiB),
    d: Math.round(96.8 * GiB),
    transferEnable: 100 * GiB,
    expiredAt: now - 2 * DAY,
    createdAt: now - 40 * DAY,
  });
  state.users.push(demoUser, trialUser);

  const order = (fields: Partial<State['orders'][number]> & { trade_no: string }) =>
    state.orders.push({
      userId: 1,
      plan_id: 2,
      period: 'month_price',
      type: 1,
      status: ORDER_COMPLETED,
      is_recharge: false,
      total_amount: 2800,
      discount_amount: 0,
      surplus_amount: 0,
      balance_amount: 0,
      refund_amount: 0,
      handling_amount: 0,
      payment_id: 1,
      coupon_code: null,
      created_at: now,
      updated_at: now,
      ...fields,
    });
  order({ trade_no: '2026091412345678A1B2C3D4', period: 'quarter_price', total_amount: 7800, created_at: now - 150 * DAY });
  order({ trade_no: '2026121498765432E5F60718', type: 2, created_at: now - 49 * DAY });
  order({
    trade_no: '2026120188887777AABBCCDD',
    plan_id: null,
    period: 'deposit',
    type: 5,
    is_recharge: true,
    total_amount: 5000,
    payment_id: 2,
    handling_amount: 50,
    created_at: now - 20 * DAY,
  });
  order({ trade_no: '2026121200001111FEDCBA98', plan_id: 3, period: 'year_price', type: 3, status: ORDER_CANCELLED, total_amount: 72800, payment_id: null, created_at: now - 5 * DAY });
  order({ trade_no: '2026121399990000C0FFEE00', plan_id: 2, period: 'year_price', type: 2, status: ORDER_PENDING, total_amount: 28000, payment_id: null, created_at: now - 3600 });

  for (const [i, amount] of [880, 560, 1120].entries()) {
    state.commissions.push({
      id: state.nextId.commission++,
      userId: 1,
      trade_no: `20261${i}0${i}5566${i}7788AB${i}CD${i}EF`,
      created_at: now - (30 - i * 7) * DAY,
      get_amount: amount,
    });
  }

  const device = (fields: Partial<State['devices'][number]> & { name: string; platform: string }) =>
    state.devices.push({
      id: state.nextId.device++,
      userId: 1,
      installation: fakeInstallation(fields.name),
      machineKey: '',
      osVersion: '',
      model: '',
      chip: '',
      architecture: '',
      clientKind: 'native',
      version: '',
      country: 'CN',
      loginAt: now - 30 * DAY,
      onlineSince: null,
      lastSeen: now - 2 * DAY,
      revoked: false,
      ...fields,
    });
  device({ name: '张伟的 iPhone', platform: 'ios', version: '2.8.1', onlineSince: now - 5400, lastSeen: now - 60 });
  device({ name: 'MacBook Air', platform: 'macos', version: '3.0.1', loginAt: now - 12 * DAY, country: 'HK' });
  device({ name: '客厅电视', platform: 'android-tv', version: '1.4.0', loginAt: now - 60 * DAY });

  const msg = (userId: number, sender: 'user' | 'admin' | 'bot', body: string, ago: number) =>
    state.messages.push({
      id: state.nextId.message++,
      userId,
      sender,
      type: 'text',
      body,
      created_at: now - ago,
      nonce: null,
    });
  msg(1, 'bot', '您好，这里是岚帆客服。请描述您遇到的问题，工作时间内人工客服会尽快回复。', 2 * DAY + 600);
  msg(1, 'user', '日本线路晚上延迟很高，能帮忙看看吗？', 2 * DAY + 500);
  msg(1, 'admin', '您好，已为您反馈给运维同事，今晚已扩容日本 02、03 节点，请更新订阅后再试。', 2 * DAY);
  state.supportRead.set(1, { admin_read: 2, user_read: 2, purged_through: 0, closed_through: 0 });

  return state;
}
