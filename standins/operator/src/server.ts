// The operator API stand-in: HTTPS on loopback, the /api/client actions with their sessions,
// envelopes and hand-overs, the provider's /api/v1 API, support attachments, GEOIP lists, the
// entrance document, and an /__admin surface that lets tests script faults and read what the
// client sent.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import type { IncomingMessage, ServerResponse } from 'node:http';
import net from 'node:net';
import type { AddressInfo, Socket } from 'node:net';
import path from 'node:path';
import type { Duplex } from 'node:stream';
import { fileURLToPath } from 'node:url';
import * as biz from './commerce.js';
import type { Ctx } from './commerce.js';
import {
  entranceSignerFromPem,
  entranceSignerPem,
  EnvelopeKeyError,
  generateEntranceSigner,
  parseEnvelopePublicKey,
  sealEntranceDocument,
  sealEnvelope,
  SUITE_ENTRANCE_KEY,
  SUITE_PROXY,
  SUITE_SUBSCRIPTION,
  type EntranceSigner,
} from './crypto.js';
import { geoipList } from './geoip.js';
import { CONNECT_DIAGRAM_NAME, helpImage } from './helpImages.js';
import { Advertisements, DEFAULT_ADVERTISEMENTS, parseAdvertisements } from './advertisements.js';
import { ApiError, asObject, bearerToken, BodyTooLarge, parseJsonBody, readBody, sendBytes, sendError, sendJson, sleep } from './http.js';
import { startLineProxies, type LineProxies } from './proxies.js';
import { DEFAULT_RELEASE, PACE_MS, parseReleaseSetting, ReleaseFixtures, releaseAnswer, type ReleaseSetting } from './releases.js';
import { seedState, makeUser, type DemoAccount } from './seed.js';
import {
  checkPassword,
  findUser,
  findUserByEmail,
  hashPassword,
  nowSeconds,
  randomAlnum,
  randomToken,
  type RevokeMode,
  type Session,
  type State,
  type User,
} from './state.js';
import { supportSockets } from './supportSocket.js';
import { receiveChat, staffReply } from './supportChat.js';

// The scripted staff member reads a moment before answering, so the echo always comes first.
const STAFF_REPLY_DELAY_MS = 300;
import { clashDocument, nativePayload, subscriptionUserinfo } from './subscription.js';
import { CAPTCHA_PAGE, CAPTCHA_PAGE_PATH, CAPTCHA_PAGE_POLICY, CAPTCHA_SCRIPT, CAPTCHA_SCRIPT_PATH, CAPTCHA_VERIFY_PATH, CaptchaTokens } from './captcha.js';
import { WIDGET_PAGE, WIDGET_PAGE_PATH, WIDGET_PAGE_POLICY, WIDGET_SCRIPT, WIDGET_SCRIPT_PATH } from './supportWidget.js';

export const DEFAULT_APPLICATION_ID = 'app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez';
export const DEFAULT_DEMO: DemoAccount = { email: 'demo@lanfan.example', password: 'LanfanDemo2026' };
export const DEFAULT_TRIAL: DemoAccount = { email: 'trial@lanfan.example', password: 'LanfanTrial2026' };

const ACTION_BODY_LIMIT_BYTES = 2 * 1024 * 1024;
const UPLOAD_LIMIT_BYTES = 52_428_800;
const REQUEST_LOG_LIMIT = 2000;
const EMAIL_CODE_TTL_S = 600;
const EMAIL_CODE_RESEND_S = 60;
const EMAIL_CODE_ATTEMPTS = 5;
const SUPPORT_TICKET_TTL_S = 120;
const PLATFORM = 'windows';

export interface OperatorOptions {
  dir: string; // holds server.crt and server.key; entrance keys and admin-token are written here
  host?: string;
  port?: number;
  applicationId?: string;
  demo?: DemoAccount;
  trial?: DemoAccount;
  adminToken?: string;
  log?: (line: string) => void;
  updatesDir?: string; // the signed update fixtures (default: run/update-fixtures)
  release?: ReleaseSetting | null; // what the release check announces at first (default: DEFAULT_RELEASE)
}

export interface RunningOperator {
  origin: string;
  adminToken: string;
  entrancePublicKey: string;
  lineProxies: { httpPort: number; socksPort: number };
  close(): Promise<void>;
  closed: Promise<void>;
}

interface Fault {
  method?: string;
  path: string; // exact path, or a prefix ending in "*"
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  delayMs?: number;
  drop?: boolean; // close the connection without an answer
  times?: number; // how many requests it applies to; absent: until cleared
}

interface LogEntry {
  seq: number;
  at: number;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: unknown;
  status: number | null;
}

interface Control {
  faults: Fault[];
  log: LogEntry[];
  seq: number;
  mail: { to: string; code: string; purpose: string; at: number }[];
  direct: { actions: Set<string> | 'all'; subscription: 'envelope' | 'direct'; maxAge: number; origins: string[] | null };
  settings: Record<string, unknown>;
  guest: Record<string, unknown>;
  applicationIdOverride: string | null;
  entrance: { gateways: string[]; files: string[] | null; revision: number };
  // How many chat messages to store and then answer by closing the socket before the echo, as a
  // connection lost at that moment does; and whether the scripted staff member answers.
  chat: { dropAfterStore: number; staffReplies: boolean };
}

function freshControl(): Control {
  return {
    faults: [],
    log: [],
    seq: 0,
    mail: [],
    direct: { actions: new Set(), subscription: 'envelope', maxAge: 300, origins: null },
    settings: {},
    guest: {},
    applicationIdOverride: null,
    entrance: { gateways: [], files: null, revision: 1 },
    chat: { dropAfterStore: 0, staffReplies: true },
  };
}

interface Action {
  name: string;
  method: 'GET' | 'POST';
  path: string;
  session: boolean;
  direct?: boolean;
  provider?: { method: 'GET' | 'POST'; path: string; whole?: boolean };
  run: (ctx: Ctx, call: Call) => unknown;
}

interface Call {
  req: IncomingMessage;
  session: Session | null;
  body: Record<string, unknown>;
}

const PROVIDER_SUBSCRIBE_PATH = '/api/v1/client/subscribe';

function loadOrCreateKeys(dir: string) {
  mkdirSync(dir, { recursive: true });
  const write = (name: string, text: string, mode: number) => {
    const target = path.join(dir, name);
    const tmp = `${target}.${randomBytes(6).toString('hex')}.tmp`;
    writeFileSync(tmp, text, { mode });
    chmodSync(tmp, mode);
    renameSync(tmp, target);
  };
  const signerFile = path.join(dir, 'entrance-signing-key.pem');
  let signer: EntranceSigner;
  if (existsSync(signerFile)) {
    signer = entranceSignerFromPem(readFileSync(signerFile, 'utf8'));
  } else {
    signer = generateEntranceSigner();
    write('entrance-signing-key.pem', entranceSignerPem(signer), 0o600);
  }
  write('entrance-public-key.txt', `${signer.publicKeyText}\n`, 0o644);
  const keyFile = path.join(dir, 'entrance-decryption.key');
  let decryptionKey: Buffer;
  const stored = existsSync(keyFile) ? Buffer.from(readFileSync(keyFile, 'utf8').trim(), 'base64') : null;
  if (stored && stored.length === 32) {
    decryptionKey = stored;
  } else {
    decryptionKey = randomBytes(32);
    write('entrance-decryption.key', `${decryptionKey.toString('base64')}\n`, 0o600);
  }
  return { signer, decryptionKey, write };
}

function redactBody(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redactBody);
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      out[k] = /password|token|encryption_key|avatar/i.test(k) && typeof v === 'string' ? `<${v.length} chars>` : redactBody(v);
    }
    return out;
  }
  return value;
}

function maskAuthorization(value: string): string {
  const [scheme, ...rest] = value.split(' ');
  const secret = rest.join(' ');
  return secret ? `${scheme} sha256:${createHash('sha256').update(secret).digest('hex').slice(0, 12)}` : '<malformed>';
}

const EMAIL_RE = /^[^\s@]{1,64}@[^\s@]+\.[^\s@]{2,}$/;

// The connectivity check a latency test fetches through a line: an empty 204, over TLS or not.
export const CHECK_PATH = '/generate_204';
const DEFAULT_UPDATES_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../run/update-fixtures');
const TLS_HANDSHAKE = 22;

// The body in `parts` nearly equal parts, PACE_MS apart; a closed connection ends the sending.
function sendPaced(res: ServerResponse, bytes: Buffer, parts: number) {
  const size = Math.ceil(bytes.length / parts);
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    const part = bytes.subarray(at, at + size);
    at += part.length;
    if (at >= bytes.length) return void res.end(part);
    res.write(part);
    setTimeout(next, PACE_MS);
  };
  next();
}

function answerCheck(res: ServerResponse) {
  res.writeHead(204, { 'Cache-Control': 'no-store' });
  res.end();
}

export async function startOperator(options: OperatorOptions): Promise<RunningOperator> {
  const host = options.host ?? '127.0.0.1';
  const applicationId = options.applicationId ?? DEFAULT_APPLICATION_ID;
  const demo = options.demo ?? DEFAULT_DEMO;
  const trial = options.trial ?? DEFAULT_TRIAL;
  const log = options.log ?? (() => {});
  const { signer, decryptionKey, write } = loadOrCreateKeys(options.dir);
  const adminToken = options.adminToken ?? randomToken(24);
  write('admin-token', `${adminToken}\n`, 0o600);

  let state: State = seedState(demo, trial);
  let control = freshControl();
  // A ticket opens one socket, within its lifetime.
  const supportWs = supportSockets(
    (ticket) => {
      const held = state.supportTickets.get(ticket);
      if (!held) return null;
      state.supportTickets.delete(ticket);
      return held.expiresAt >= nowSeconds() ? held.userId : null;
    },
    (userId, text) => {
      const outcome = receiveChat(state, userId, text, nowSeconds());
      if (!outcome) return;
      if (control.chat.dropAfterStore > 0) {
        control.chat.dropAfterStore--;
        supportWs.closeAll(1012, 'restart');
        return;
      }
      supportWs.sendTo(userId, outcome.echo);
      if (!outcome.fresh || !control.chat.staffReplies) return;
      const answeredIn = state;
      setTimeout(() => {
        if (state === answeredIn) supportWs.sendTo(userId, staffReply(state, userId, outcome.echo.body, nowSeconds()));
      }, STAFF_REPLY_DELAY_MS);
    },
  );
  const releaseFixtures = new ReleaseFixtures(options.updatesDir ?? DEFAULT_UPDATES_DIR);
  let release: ReleaseSetting | null = options.release === undefined ? { ...DEFAULT_RELEASE } : options.release;
  const advertisements = new Advertisements();
  const captchaTokens = new CaptchaTokens();
  let origin = '';

  // The operator's built-in upstream proxy rides on the same loopback proxies with credentials of
  // its own, made fresh at every start.
  const builtinProxyUser = 'builtin';
  const builtinProxyPassword = randomToken(12);
  const lineProxies: LineProxies = await startLineProxies(
    host,
    (username, password) =>
      (username === builtinProxyUser && password === builtinProxyPassword) ||
      state.users.some((u) => u.lineUser === username && u.linePassword === password),
  );
  const lineHost = host.includes(':') ? `[${host}]` : host;

  // ---- sessions ---------------------------------------------------------------------------

  function newSession(user: User): string {
    const token = randomToken(32);
    state.sessions.set(token, { token, userId: user.id, createdAt: nowSeconds(), deviceId: null, revoked: null, expired: false });
    return token;
  }

  function authenticate(req: IncomingMessage): { session: Session; user: User } {
    const token = bearerToken(req);
    const session = token ? state.sessions.get(token) : undefined;
    const user = session ? findUser(state, session.userId) : undefined;
    if (!session || !user || session.expired) throw new ApiError(401, '登录已过期，请重新登录');
    if (session.revoked === 'header') {
      throw new ApiError(401, '设备已下线，请重新登录', { 'X-Qentra-Session-Revoked': '1' });
    }
    if (session.revoked === 'message') throw new ApiError(403, '设备已强制下线，请重新登录');
    return { session, user };
  }

  function revokeSessions(userId: number, mode: RevokeMode | 'expire', deviceId?: number) {
    let count = 0;
    for (const s of state.sessions.values()) {
      if (s.userId !== userId || (deviceId !== undefined && s.deviceId !== deviceId)) continue;
      if (mode === 'expire') s.expired = true;
      else s.revoked = mode;
      count++;
    }
    return count;
  }

  // ---- configuration ----------------------------------------------------------------------

  function clientConfig() {
    return {
      application_id: control.applicationIdOverride ?? applicationId,
      settings: {
        name: '岚帆加速器',
        logo: '',
        login: true,
        register: true,
        forgot: true,
        subscription: true,
        refresh_minutes: 60,
        doh_url: '',
        allow_rule_source_change: true,
        rule_source: 'client',
        default_mode: 'rule',
        allow_mode_change: true,
        allow_system_proxy: true,
        allow_tun: true,
        terms_url: 'https://www.lanfan.example/terms',
        privacy_url: 'https://www.lanfan.example/privacy',
        help_articles: [
          { id: 'getting-started', category: '新手入门', title: '如何开始使用', body: '1. 登录账号\n2. 在「线路」页更新订阅\n3. 选择线路后点击连接', disabled: false },
          { id: 'tun-mode', category: '常见问题', title: '什么是 TUN 模式', body: 'TUN 模式会接管系统全部流量，适合不支持系统代理的程序。首次开启需要安装后台服务。', disabled: false },
          {
            id: 'payment-methods',
            category: '账户与付款',
            title: '支持哪些付款方式',
            body: [
              '| 方式 | 到账时间 |',
              '| --- | --- |',
              '| 余额 | 即时 |',
              '| 支付宝 | 1 分钟内 |',
              '',
              '- [x] 支持套餐续费',
              '- [ ] 暂不支持退款到原账户',
              '',
              `付款页面会在浏览器中打开，详见[付款说明](https://www.lanfan.example/help/payment)。`,
              '',
              `![连接示意图](/api/client/help-images/${CONNECT_DIAGRAM_NAME})`,
            ].join('\n'),
            disabled: false,
          },
          {
            id: 'devices',
            category: '账户与付款',
            title: '一个账号可以登录几台设备',
            body: JSON.stringify({
              format: 'corvane-richtext',
              version: 1,
              doc: {
                type: 'doc',
                content: [
                  { type: 'heading', attrs: { level: 3 }, content: [{ type: 'text', text: '设备数量' }] },
                  {
                    type: 'paragraph',
                    content: [
                      { type: 'text', text: '标准版最多同时登录 ' },
                      { type: 'text', text: '5 台', marks: [{ type: 'bold' }] },
                      { type: 'text', text: '设备，可在「设备管理」中下线旧设备。' },
                    ],
                  },
                  {
                    type: 'bulletList',
                    content: [
                      { type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: '更换电脑后请先下线旧设备' }] }] },
                      { type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: '设备名称取自系统主机名' }] }] },
                    ],
                  },
                ],
              },
            }),
            disabled: false,
          },
          { id: 'legacy-guide', category: '常见问题', title: '旧版客户端迁移说明', body: '旧版客户端已停止维护。', disabled: true },
        ],
        support: {
          status: 'online',
          description: '工作时间 09:00–23:30，通常 10 分钟内回复',
          nickname: '岚帆客服',
          name: '岚帆客服中心',
          avatar: '',
          external: { enabled: false, provider: '', key: '', extra: {} },
        },
        ...control.settings,
      },
      business_origin: origin,
    };
  }

  function guestSettings() {
    return {
      is_email_verify: 1,
      is_invite_force: 0,
      is_captcha: 0,
      is_recaptcha: 0,
      email_whitelist_suffix: 0,
      captcha_type: 'turnstile',
      app_url: 'https://www.lanfan.example',
      recaptcha_site_key: '',
      recaptcha_v3_site_key: '',
      turnstile_site_key: '',
      ...control.guest,
    };
  }

  // The captcha the guest settings ask for, checked like the operator does: the token of the
  // captcha type's payload key must be one the captcha page handed out and not used before.
  function requireCaptcha(body: Record<string, unknown>) {
    const guest = guestSettings();
    if (!guest.is_captcha && !guest.is_recaptcha) return;
    const key = guest.captcha_type === 'turnstile' ? 'turnstile_token' : guest.captcha_type === 'recaptcha-v3' ? 'recaptcha_v3_token' : 'recaptcha_data';
    if (!captchaTokens.consume(body[key])) throw new ApiError(400, '人机验证失败，请重试');
  }

  function entranceContent() {
    return {
      version: 2 as const,
      application_id: applicationId,
      gateways: control.entrance.gateways,
      files: control.entrance.files ?? [`${origin}/entrance/network-entrance.json`],
      revision: control.entrance.revision,
    };
  }

  // ---- sign-in ------------------------------------------------------------------------------

  function emailArg(value: unknown): string {
    if (typeof value !== 'string' || !EMAIL_RE.test(value.trim())) throw new ApiError(400, '邮箱格式不正确');
    return value.trim().toLowerCase();
  }

  function passwordArg(value: unknown): string {
    if (typeof value !== 'string' || value.length < 8) throw new ApiError(400, '密码必须大于等于 8 个字符');
    if (value.length > 128) throw new ApiError(400, '密码过长');
    return value;
  }

  function consumeEmailCode(email: string, purpose: 'register' | 'forgot', code: unknown) {
    const key = `${purpose}:${email}`;
    const entry = state.emailCodes.get(key);
    if (!entry || entry.expiresAt < nowSeconds()) throw new ApiError(400, '邮箱验证码已过期，请重新获取');
    if (typeof code !== 'string' && typeof code !== 'number') throw new ApiError(400, '请填写邮箱验证码');
    if (String(code).trim() !== entry.code) {
      entry.attempts++;
      if (entry.attempts >= EMAIL_CODE_ATTEMPTS) state.emailCodes.delete(key);
      throw new ApiError(400, '邮箱验证码有误');
    }
    state.emailCodes.delete(key);
  }

  function signedIn(user: User) {
    return { access_token: newSession(user), token_type: 'Bearer' };
  }

  const actions: Action[] = [
    { name: 'me', method: 'GET', path: '/me', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/info' }, run: biz.me },
    { name: 'session', method: 'GET', path: '/session', session: true, run: (_c, call) => ({ valid: true, device_id: call.session?.deviceId ?? null }) },
    {
      name: 'login',
      method: 'POST',
      path: '/passport/login',
      session: false,
      run: (_c, call) => {
        const { email, password } = call.body;
        const user = typeof email === 'string' ? findUserByEmail(state, email) : undefined;
        if (!user || typeof password !== 'string' || !checkPassword(password, user.passwordHash)) {
          throw new ApiError(400, '邮箱或密码错误');
        }
        return signedIn(user);
      },
    },
    {
      name: 'register',
      method: 'POST',
      path: '/passport/register',
      session: false,
      run: (_c, call) => {
        const email = emailArg(call.body.email);
        const password = passwordArg(call.body.password);
        requireCaptcha(call.body);
        if (findUserByEmail(state, email)) throw new ApiError(400, '邮箱已在系统中存在');
        const invite = call.body.invite_code;
        let inviter: User | undefined;
        if (typeof invite === 'string' && invite.trim() !== '') {
          inviter = state.users.find((u) => u.inviteCodes.includes(invite.trim().toUpperCase()));
          if (!inviter) throw new ApiError(400, '邀请码无效');
        }
        if (guestSettings().is_email_verify) consumeEmailCode(email, 'register', call.body.email_code);
        const user = makeUser(state.nextId.user++, email, password);
        state.users.push(user);
        if (inviter) inviter.invitedUsers++;
        return signedIn(user);
      },
    },
    {
      name: 'forgot',
      method: 'POST',
      path: '/passport/forgot',
      session: false,
      run: (_c, call) => {
        const email = emailArg(call.body.email);
        const password = passwordArg(call.body.password);
        const user = findUserByEmail(state, email);
        if (!user) throw new ApiError(400, '该邮箱不存在系统中');
        consumeEmailCode(email, 'forgot', call.body.email_code);
        user.passwordHash = hashPassword(password);
        revokeSessions(user.id, 'expire');
        return true;
      },
    },
    {
      name: 'email-code',
      method: 'POST',
      path: '/passport/email-code',
      session: false,
      run: (_c, call) => {
        const email = emailArg(call.body.email);
        const forgot = call.body.isforget === true || call.body.isforget === 1 || call.body.isforget === '1';
        const purpose = forgot ? 'forgot' : 'register';
        requireCaptcha(call.body);
        const exists = findUserByEmail(state, email) !== undefined;
        if (forgot && !exists) throw new ApiError(400, '该邮箱不存在系统中');
        if (!forgot && exists) throw new ApiError(400, '邮箱已在系统中存在');
        const key = `${purpose}:${email}`;
        const prior = state.emailCodes.get(key);
        if (prior && prior.expiresAt - EMAIL_CODE_TTL_S + EMAIL_CODE_RESEND_S > nowSeconds()) {
          throw new ApiError(429, '验证码已发送，请过一会再请求');
        }
        const code = String(randomBytes(4).readUInt32BE() % 1_000_000).padStart(6, '0');
        state.emailCodes.set(key, { email, code, purpose, expiresAt: nowSeconds() + EMAIL_CODE_TTL_S, attempts: 0 });
        control.mail.push({ to: email, code, purpose, at: nowSeconds() });
        log(`mail to ${email}: ${purpose} code ${code}`);
        return true;
      },
    },
    { name: 'guest', method: 'GET', path: '/guest', session: false, run: () => guestSettings() },
    {
      name: 'logout',
      method: 'POST',
      path: '/logout',
      session: true,
      run: (_c, call) => {
        if (call.session) state.sessions.delete(call.session.token);
        return true;
      },
    },
    { name: 'config', method: 'GET', path: '/config', session: false, run: () => clientConfig() },
    { name: 'profile', method: 'GET', path: '/profile', session: true, run: biz.profile },
    { name: 'profile-save', method: 'POST', path: '/profile', session: true, run: biz.profileSave },
    { name: 'devices', method: 'GET', path: '/devices', session: true, run: (c, call) => biz.devices(c, call.session?.deviceId ?? null) },
    { name: 'device-heartbeat', method: 'POST', path: '/devices/heartbeat', session: true, run: (c, call) => deviceHeartbeat(c, call) },
    { name: 'device-statistics', method: 'GET', path: '/device-statistics', session: false, run: () => ({ enabled: state.deviceStatistics }) },
    {
      name: 'update-receipt',
      method: 'POST',
      path: '/updates/receipt',
      session: true,
      run: (c) => {
        const { version, stage } = c.payload;
        if (typeof version !== 'string' || !/^\d+\.\d+\.\d+/.test(version)) throw new ApiError(400, '版本号无效');
        if (stage !== 'offered' && stage !== 'downloaded' && stage !== 'failed') throw new ApiError(400, '更新阶段无效');
        return true;
      },
    },
    {
      name: 'subscription',
      method: 'GET',
      path: '/subscription',
      session: true,
      direct: true,
      provider: { method: 'GET', path: '/api/v1/user/getSubscribe' },
      run: biz.subscription,
    },
    { name: 'subscription-content', method: 'POST', path: '/subscription/refresh', session: true, direct: true, run: (c, call) => subscriptionContent(c, call) },
    { name: '__native-kvr', method: 'POST', path: '/subscription/native-kvr', session: true, run: (c, call) => nativeKvr(c, call) },
    { name: 'support-messages', method: 'GET', path: '/support/messages', session: true, run: biz.supportMessages },
    {
      name: 'support-ticket',
      method: 'POST',
      path: '/support/ticket',
      session: true,
      run: (c) => {
        const ticket = randomToken(24);
        const expiresAt = nowSeconds() + SUPPORT_TICKET_TTL_S;
        state.supportTickets.set(ticket, { userId: c.user.id, expiresAt });
        return { ticket, expires_at: expiresAt };
      },
    },
    { name: 'support-read', method: 'GET', path: '/support/read', session: true, run: biz.supportRead },
    { name: 'support-mark-read', method: 'POST', path: '/support/read', session: true, run: biz.supportMarkRead },
    { name: 'support-policy', method: 'GET', path: '/support/policy', session: true, run: () => biz.supportPolicy() },
    { name: 'notifications', method: 'GET', path: '/notifications', session: true, run: biz.notifications },
    { name: 'notification-read', method: 'POST', path: '/notifications/read', session: true, run: biz.notificationRead },
    {
      name: 'advertisements',
      method: 'GET',
      path: '/advertisements',
      session: false,
      run: () => advertisements.list(),
    },
    { name: 'plans', method: 'GET', path: '/commerce/plans', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/plan/fetch' }, run: biz.plans },
    { name: 'orders', method: 'GET', path: '/commerce/orders', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/order/fetch' }, run: biz.orders },
    { name: 'payments', method: 'GET', path: '/commerce/payments', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/order/getPaymentMethod' }, run: biz.payments },
    { name: 'coupon', method: 'POST', path: '/commerce/coupon', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/coupon/check' }, run: biz.coupon },
    { name: 'invite', method: 'GET', path: '/commerce/invite', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/invite/fetch' }, run: biz.invite },
    { name: 'invite-create', method: 'POST', path: '/commerce/invite-create', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/invite/save' }, run: biz.inviteCreate },
    {
      name: 'invite-details',
      method: 'GET',
      path: '/commerce/invite-details',
      session: true,
      direct: true,
      provider: { method: 'GET', path: '/api/v1/user/invite/details', whole: true },
      run: biz.inviteDetails,
    },
    { name: 'commission-transfer', method: 'POST', path: '/commerce/commission-transfer', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/transfer' }, run: biz.commissionTransfer },
    { name: 'order-create', method: 'POST', path: '/commerce/order-create', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/order/save' }, run: biz.orderCreate },
    { name: 'order-check', method: 'GET', path: '/commerce/order-check', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/order/check' }, run: biz.orderCheck },
    { name: 'order-detail', method: 'GET', path: '/commerce/order-detail', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/order/detail' }, run: biz.orderDetail },
    { name: 'order-cancel', method: 'POST', path: '/commerce/order-cancel', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/order/cancel' }, run: biz.orderCancel },
    {
      name: 'order-checkout',
      method: 'POST',
      path: '/commerce/order-checkout',
      session: true,
      direct: true,
      provider: { method: 'POST', path: '/api/v1/user/order/checkout', whole: true },
      run: biz.orderCheckout,
    },
    { name: 'recharge-config', method: 'GET', path: '/commerce/recharge-config', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/recharge/config' }, run: () => biz.rechargeConfig() },
    { name: 'recharge-create', method: 'POST', path: '/commerce/recharge-create', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/recharge/save' }, run: biz.rechargeCreate },
    { name: 'recharge-detail', method: 'GET', path: '/commerce/recharge-detail', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/recharge/detail' }, run: biz.rechargeDetail },
    { name: 'recharge-check', method: 'GET', path: '/commerce/recharge-check', session: true, direct: true, provider: { method: 'GET', path: '/api/v1/user/recharge/check' }, run: biz.rechargeCheck },
    { name: 'recharge-cancel', method: 'POST', path: '/commerce/recharge-cancel', session: true, direct: true, provider: { method: 'POST', path: '/api/v1/user/recharge/cancel' }, run: biz.rechargeCancel },
    {
      name: 'recharge-checkout',
      method: 'POST',
      path: '/commerce/recharge-checkout',
      session: true,
      direct: true,
      provider: { method: 'POST', path: '/api/v1/user/recharge/checkout', whole: true },
      run: biz.rechargeCheckout,
    },
  ];

  const DEVICE_REVOKE_RE = /^\/devices\/(\d{1,19})\/revoke$/;

  function deviceRevoke(ctx: Ctx, idText: string, call: Call) {
    const id = Number(idText);
    const device = state.devices.find((d) => d.id === id && d.userId === ctx.user.id && !d.revoked);
    if (!device) throw new ApiError(404, '设备不存在或已下线');
    if (call.session?.deviceId === id) throw new ApiError(400, '不能下线当前设备，请使用退出登录');
    device.revoked = true;
    revokeSessions(ctx.user.id, 'header', id);
    return true;
  }

  function deviceHeartbeat(ctx: Ctx, call: Call) {
    const p = ctx.payload;
    const session = call.session!;
    const hex64 = (v: unknown) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
    if (typeof p.installation !== 'string' || p.installation.length !== 64) throw new ApiError(400, '设备标识无效');
    if (typeof p.machine_key !== 'string' || !(p.machine_key === '' || hex64(p.machine_key))) throw new ApiError(400, '设备标识无效');
    const now = nowSeconds();
    let device = state.devices.find((d) => d.userId === ctx.user.id && d.installation === p.installation && !d.revoked);
    if (p.compact === true) {
      if (!device || device.machineKey !== p.machine_key) throw new ApiError(422, '设备信息需要完整上报');
    } else {
      const text = (k: string, max: number) => {
        const v = p[k];
        if (typeof v !== 'string' || v.length > max) throw new ApiError(400, `设备信息 ${k} 无效`);
        return v;
      };
      const fields = {
        name: text('name', 100),
        osVersion: text('os_version', 128),
        model: text('device_model', 200),
        chip: text('chip', 200),
        clientKind: text('client_kind', 32),
        platform: text('platform', 32),
        architecture: text('architecture', 32),
        version: text('version', 32),
        machineKey: p.machine_key,
      };
      if (!device) {
        device = {
          id: state.nextId.device++,
          userId: ctx.user.id,
          installation: p.installation,
          country: 'CN',
          loginAt: now,
          onlineSince: now,
          lastSeen: now,
          revoked: false,
          ...fields,
        };
        state.devices.push(device);
      } else {
        Object.assign(device, fields);
      }
    }
    if (device.onlineSince === null || now - device.lastSeen > 600) device.onlineSince = now;
    device.lastSeen = now;
    session.deviceId = device.id;
    return { ok: true, statistics_enabled: true, device_id: device.id };
  }

  function requireActivePlan(user: User) {
    if (user.planId === null) throw new ApiError(403, '当前账号没有可用套餐，请先购买套餐');
    if (user.expiredAt !== null && user.expiredAt <= nowSeconds()) throw new ApiError(403, '套餐已过期，请续费后更新订阅');
  }

  function providerOrigins(): string[] {
    return control.direct.origins ?? [origin];
  }

  function subscriptionContent(ctx: Ctx, call: Call) {
    if (call.body.format !== 'mihomo') throw new ApiError(400, '不支持的订阅格式');
    const key = parseEnvelopePublicKey(call.body.encryption_key);
    requireActivePlan(ctx.user);
    let plain: unknown;
    if (control.direct.subscription === 'direct') {
      plain = {
        direct: {
          origins: providerOrigins(),
          path: `${PROVIDER_SUBSCRIBE_PATH}?token=${ctx.user.subscribeToken}&flag=meta`,
          kind: 'subscription',
          method: 'GET',
        },
        max_age: control.direct.maxAge,
      };
    } else {
      plain = { text: clashDocument(ctx.user, lines()), usage: subscriptionUserinfo(ctx.user), format: 'mihomo' };
    }
    return sealEnvelope(key, SUITE_SUBSCRIPTION, plain);
  }

  function nativeKvr(ctx: Ctx, call: Call) {
    const key = parseEnvelopePublicKey(call.body.encryption_key);
    const dohUrl = typeof control.settings.doh_url === 'string' ? control.settings.doh_url : '';
    return sealEnvelope(key, SUITE_SUBSCRIPTION, nativePayload(ctx.user, origin, dohUrl));
  }

  function lines() {
    return { host: lineHost, httpPort: lineProxies.httpPort, socksPort: lineProxies.socksPort };
  }

  function directDescriptor(action: Action, ctx: Ctx, query: string) {
    const provider = action.provider!;
    return {
      origins: providerOrigins(),
      path: `${provider.path}${query}`,
      kind: 'api',
      method: provider.method,
      payload: provider.method === 'POST' ? ctx.payload : null,
      authorization: ctx.user.providerAuth,
    };
  }

  function handOverWanted(action: Action, req: IncomingMessage) {
    if (!action.direct || !action.provider || req.headers['x-qentra-direct'] !== 'prepare') return false;
    const wanted = control.direct.actions;
    return wanted === 'all' || wanted.has(action.name);
  }

  // ---- /api/client --------------------------------------------------------------------------

  // The upstream proxies the operator lends its clients, sealed to the key in the query. The client
  // asks without any header of its own, so this comes before the platform check.
  function builtinProxyDocument() {
    const item = (id: number, name: string, scheme: string, port: number) => ({
      id,
      name,
      visible: true,
      enabled: true,
      url: `${scheme}://${lineHost}:${port}`,
      username: builtinProxyUser,
      password: builtinProxyPassword,
    });
    return {
      id: 'lanfan-builtin',
      name: '岚帆内置代理',
      visible: true,
      enabled: true,
      url: `http://${lineHost}:${lineProxies.httpPort}`,
      username: builtinProxyUser,
      password: builtinProxyPassword,
      proxies: [item(1, '岚帆内置 HTTP', 'http', lineProxies.httpPort), item(2, '岚帆内置 SOCKS5', 'socks5', lineProxies.socksPort)],
    };
  }

  async function handleClient(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer) {
    const sub = url.pathname.slice('/api/client'.length);
    if (sub === '/builtin-proxy' && req.method === 'GET') {
      const key = parseEnvelopePublicKey(url.searchParams.get('key') ?? undefined);
      return sendJson(res, 200, { data: sealEnvelope(key, SUITE_PROXY, builtinProxyDocument()) });
    }
    if (req.headers['x-qentra-platform'] !== PLATFORM) throw new ApiError(400, '缺少客户端平台标识');

    if (sub === '/network-health' && req.method === 'GET') {
      return sendJson(res, 200, { data: { application_id: applicationId, status: 'ok', time: nowSeconds() } });
    }
    if (sub === '/network-bootstrap' && req.method === 'GET') {
      return sendJson(res, 200, { data: sealEntranceDocument(signer, decryptionKey, applicationId, entranceContent()) });
    }
    if (sub === '/network-key' && req.method === 'POST') {
      authenticate(req);
      const key = parseEnvelopePublicKey(asObject(parseJsonBody(body)).encryption_key);
      const plain = { application_id: applicationId, decryption_key: decryptionKey.toString('base64') };
      return sendJson(res, 200, { data: sealEnvelope(key, SUITE_ENTRANCE_KEY, plain) });
    }
    const updatePackage = /^\/update-packages\/(.+)$/.exec(sub);
    if (updatePackage && req.method === 'GET') {
      const pkg = releaseFixtures.package(decodeURIComponent(updatePackage[1]!));
      if (!pkg) throw new ApiError(404, 'not found');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(pkg.bytes.length) });
      if (pkg.paced !== undefined) return sendPaced(res, pkg.bytes, pkg.paced);
      if (pkg.stallAfter === undefined) return res.end(pkg.bytes);
      // The announced length is never reached: the connection stays open and silent until the
      // client gives up on it.
      res.write(pkg.bytes.subarray(0, pkg.stallAfter));
      return;
    }
    const updates = /^\/updates\/[^/]+\/[^/]+\/([^/]+)$/.exec(sub);
    if (updates && req.method === 'GET') {
      const answer = releaseAnswer(release, decodeURIComponent(updates[1]!), releaseFixtures, origin);
      if (answer.status === 204) return answerCheck(res);
      return sendJson(res, 200, answer.body);
    }
    if (sub === '/support/upload' && req.method === 'POST') return supportUpload(req, res, url, body);
    const attachment = /^\/support\/attachments\/([^/]+)$/.exec(sub);
    if (attachment && req.method === 'GET') return supportAttachment(req, res, attachment[1]!);

    const revoke = DEVICE_REVOKE_RE.exec(sub);
    const candidates = revoke ? [] : actions.filter((a) => a.path === sub);
    const action = candidates.find((a) => a.method === req.method);
    if (!revoke && !action) {
      if (candidates.length) throw new ApiError(405, '请求方法不支持');
      throw new ApiError(404, '接口不存在');
    }
    if (revoke && req.method !== 'POST') throw new ApiError(405, '请求方法不支持');

    const payload = req.method === 'POST' ? asObject(parseJsonBody(body)) : {};
    let session: Session | null = null;
    let user: User | null = null;
    if (revoke || action!.session) ({ session, user } = authenticate(req));
    const call: Call = { req, session, body: payload };
    const ctx: Ctx = { state, user: user!, payload, query: url.searchParams, origin };
    if (revoke) return sendJson(res, 200, { data: deviceRevoke(ctx, revoke[1]!, call) });
    if (handOverWanted(action!, req)) {
      return sendJson(res, 409, { direct: directDescriptor(action!, ctx, url.search), error: { message: '请直接访问服务商接口' } });
    }
    return sendJson(res, 200, { data: action!.run(ctx, call) ?? null });
  }

  const ATTACHMENT_TYPES: Record<string, { kind: 'image' | 'video' | 'file'; type: string }> = {
    pdf: { kind: 'file', type: 'application/pdf' },
    txt: { kind: 'file', type: 'text/plain; charset=utf-8' },
    csv: { kind: 'file', type: 'text/csv; charset=utf-8' },
    jpg: { kind: 'image', type: 'image/jpeg' },
    jpeg: { kind: 'image', type: 'image/jpeg' },
    png: { kind: 'image', type: 'image/png' },
    mp4: { kind: 'video', type: 'video/mp4' },
    webm: { kind: 'video', type: 'video/webm' },
    mov: { kind: 'video', type: 'video/quicktime' },
    m4v: { kind: 'video', type: 'video/x-m4v' },
  };

  function supportUpload(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer) {
    const { user } = authenticate(req);
    const name = url.searchParams.get('name') ?? '';
    const nonce = url.searchParams.get('nonce') ?? '';
    const batch = url.searchParams.get('batch');
    // The file travels as the raw body; anything else is not an upload this API takes.
    const type = (req.headers['content-type'] ?? '').split(';')[0]!.trim().toLowerCase();
    if (type !== 'application/octet-stream') throw new ApiError(415, '附件须以 application/octet-stream 上传');
    if (Buffer.byteLength(name) > 180 || /[/\\:\0\r\n]/.test(name)) throw new ApiError(400, '附件名称无效');
    const nonceBytes = Buffer.byteLength(nonce);
    if (nonceBytes < 16 || nonceBytes > 64) throw new ApiError(400, '附件请求标识无效');
    if (batch !== null && !/^[A-Za-z0-9_-]{16,64}$/.test(batch)) throw new ApiError(400, '发送批次无效');
    if (body.length < 1) throw new ApiError(400, '附件为空');
    const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
    const kind = ATTACHMENT_TYPES[ext];
    if (!kind) throw new ApiError(415, '不支持的附件格式');
    const limitMb = biz.supportPolicy()[`${kind.kind}_mb` as 'image_mb' | 'video_mb' | 'file_mb'];
    if (body.length > limitMb * 1024 * 1024) throw new ApiError(413, `附件超过 ${limitMb} MB 限制`);
    const nonceKey = `${user.id}:${nonce}`;
    const earlier = state.uploadsByNonce.get(nonceKey);
    const known = earlier !== undefined ? state.messages.find((m) => m.id === earlier) : undefined;
    if (known) {
      const { userId: _owner, ...view } = known;
      return sendJson(res, 200, { data: view });
    }
    const id = randomBytes(32).toString('hex');
    state.attachments.set(id, { id, userId: user.id, name, kind: kind.kind, contentType: kind.type, bytes: Buffer.from(body), createdAt: nowSeconds() });
    const message = {
      id: state.nextId.message++,
      userId: user.id,
      sender: 'user' as const,
      type: 'attachment' as const,
      body: '',
      created_at: nowSeconds(),
      nonce,
      attachment_id: id,
      attachment_name: name,
      attachment_kind: kind.kind,
      attachment_bytes: body.length,
    };
    state.messages.push(message);
    state.uploadsByNonce.set(nonceKey, message.id);
    const { userId: _owner, ...view } = message;
    return sendJson(res, 200, { data: view });
  }

  function supportAttachment(req: IncomingMessage, res: ServerResponse, id: string) {
    const { user } = authenticate(req);
    const item = /^[0-9a-fA-F]{64}$/.test(id) ? state.attachments.get(id.toLowerCase()) : undefined;
    if (!item || item.userId !== user.id) throw new ApiError(404, '附件不存在或已过期');
    const filename = encodeURIComponent(item.name);
    return sendBytes(res, 200, item.bytes, item.contentType, { 'Content-Disposition': `attachment; filename*=UTF-8''${filename}` });
  }

  // ---- /api/v1 (the subscription provider) ---------------------------------------------------

  function handleProvider(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer) {
    if (url.pathname === '/api/v1/guest/comm/config' && req.method === 'GET') {
      return sendJson(res, 200, { data: { ...guestSettings(), tos_url: 'https://www.lanfan.example/terms' } });
    }
    if (url.pathname === PROVIDER_SUBSCRIBE_PATH && req.method === 'GET') {
      const token = url.searchParams.get('token') ?? '';
      const user = state.users.find((u) => u.subscribeToken === token);
      if (!user) return sendJson(res, 403, { message: '订阅令牌无效' });
      try {
        requireActivePlan(user);
      } catch (e) {
        return sendJson(res, 403, { message: (e as Error).message });
      }
      return sendBytes(res, 200, clashDocument(user, lines()), 'text/yaml; charset=utf-8', {
        'Subscription-Userinfo': subscriptionUserinfo(user),
        'Content-Disposition': "attachment; filename*=UTF-8''%E5%B2%9A%E5%B8%86",
        'Profile-Update-Interval': '12',
      });
    }
    const action = actions.find((a) => a.provider?.path === url.pathname);
    if (!action) return sendJson(res, 404, { message: '接口不存在' });
    if (action.provider!.method !== req.method) return sendJson(res, 405, { message: '请求方法不支持' });
    const auth = req.headers.authorization ?? '';
    const user = state.users.find((u) => auth.length > 0 && u.providerAuth.length === auth.length && timingSafeEqual(Buffer.from(u.providerAuth), Buffer.from(auth)));
    if (!user) return sendJson(res, 401, { message: '未登录或登陆已过期' });
    const payload = req.method === 'POST' ? asObject(parseJsonBody(body)) : {};
    const ctx: Ctx = { state, user, payload, query: url.searchParams, origin };
    let result: unknown;
    try {
      result = action.run(ctx, { req, session: null, body: payload });
    } catch (e) {
      if (e instanceof ApiError) return sendJson(res, e.status === 404 ? 400 : e.status, { message: e.message });
      throw e;
    }
    if (action.name === 'subscription') {
      result = { ...(result as object), token: user.subscribeToken, uuid: user.uuid, subscribe_url: `${origin}${PROVIDER_SUBSCRIBE_PATH}?token=${user.subscribeToken}` };
    }
    return sendJson(res, 200, action.provider!.whole ? result : { data: result });
  }

  // ---- /__admin ---------------------------------------------------------------------------------

  function handleAdmin(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer) {
    const given = req.headers['x-admin-token'];
    if (typeof given !== 'string' || given.length !== adminToken.length || !timingSafeEqual(Buffer.from(given), Buffer.from(adminToken))) {
      return sendJson(res, 403, { error: { message: 'admin token required' } });
    }
    const p = asObject(req.method === 'POST' ? parseJsonBody(body) : {});
    const route = `${req.method} ${url.pathname.slice('/__admin'.length)}`;
    const userOf = (email: unknown) => {
      const u = typeof email === 'string' ? findUserByEmail(state, email) : undefined;
      if (!u) throw new ApiError(404, 'no such user');
      return u;
    };
    switch (route) {
      case 'GET /requests': {
        const since = Number(url.searchParams.get('since') ?? '0');
        return sendJson(res, 200, control.log.filter((e) => e.seq > since));
      }
      case 'DELETE /requests':
        control.log = [];
        return sendJson(res, 200, true);
      case 'POST /faults': {
        if (typeof p.path !== 'string' || !p.path.startsWith('/')) throw new ApiError(400, 'fault needs a path');
        if (p.status !== undefined && !(Number.isInteger(p.status) && (p.status as number) >= 100 && (p.status as number) <= 599)) {
          throw new ApiError(400, 'status must be 100 to 599');
        }
        if (p.times !== undefined && !(Number.isInteger(p.times) && (p.times as number) > 0)) throw new ApiError(400, 'times must be positive');
        const fault: Fault = {
          path: p.path,
          method: typeof p.method === 'string' ? p.method.toUpperCase() : undefined,
          status: typeof p.status === 'number' ? p.status : undefined,
          body: p.body,
          headers: asObject(p.headers) as Record<string, string>,
          delayMs: typeof p.delayMs === 'number' ? p.delayMs : undefined,
          drop: p.drop === true,
          times: typeof p.times === 'number' ? p.times : undefined,
        };
        control.faults.push(fault);
        return sendJson(res, 200, control.faults.length);
      }
      case 'POST /advertisements':
        try {
          advertisements.set(parseAdvertisements(p.advertisements));
        } catch (e) {
          throw new ApiError(400, (e as Error).message);
        }
        return sendJson(res, 200, advertisements.list());
      case 'POST /release':
        try {
          release = parseReleaseSetting(p.release);
        } catch (e) {
          throw new ApiError(400, (e as Error).message);
        }
        return sendJson(res, 200, release);
      case 'DELETE /faults':
        control.faults = [];
        return sendJson(res, 200, true);
      case 'POST /sessions/revoke': {
        const mode = p.mode ?? 'header';
        if (mode !== 'header' && mode !== 'message' && mode !== 'expire') throw new ApiError(400, 'mode is header, message or expire');
        return sendJson(res, 200, { revoked: revokeSessions(userOf(p.email).id, mode) });
      }
      case 'POST /lines/rotate': {
        // New credentials for the account's loopback lines: its subscription entries change, and
        // only a kernel that took the new entries still gets through.
        const user = userOf(p.email);
        user.linePassword = randomAlnum(20);
        return sendJson(res, 200, true);
      }
      case 'POST /direct': {
        if (p.actions === 'all') control.direct.actions = 'all';
        else if (Array.isArray(p.actions)) control.direct.actions = new Set(p.actions.filter((a): a is string => typeof a === 'string'));
        if (p.subscription === 'direct' || p.subscription === 'envelope') control.direct.subscription = p.subscription;
        if (typeof p.maxAge === 'number') control.direct.maxAge = p.maxAge;
        if (Array.isArray(p.origins)) control.direct.origins = p.origins.filter((o): o is string => typeof o === 'string');
        if (p.origins === null) control.direct.origins = null;
        return sendJson(res, 200, { ...control.direct, actions: control.direct.actions === 'all' ? 'all' : [...control.direct.actions] });
      }
      case 'POST /native': {
        const u = userOf(p.email);
        u.native = { available: p.available === true, reason: typeof p.reason === 'string' ? p.reason : '' };
        return sendJson(res, 200, u.native);
      }
      case 'POST /config':
        control.settings = { ...control.settings, ...asObject(p.settings) };
        if (typeof p.application_id === 'string' || p.application_id === null) control.applicationIdOverride = p.application_id as string | null;
        return sendJson(res, 200, clientConfig());
      case 'POST /guest':
        control.guest = { ...control.guest, ...p };
        return sendJson(res, 200, guestSettings());
      case 'POST /entrance':
        if (Array.isArray(p.gateways)) control.entrance.gateways = p.gateways as string[];
        if (Array.isArray(p.files) || p.files === null) control.entrance.files = p.files as string[] | null;
        if (typeof p.revision === 'number') control.entrance.revision = p.revision;
        return sendJson(res, 200, entranceContent());
      case 'POST /device-statistics':
        state.deviceStatistics = p.enabled === true;
        return sendJson(res, 200, state.deviceStatistics);
      case 'POST /orders/pay': {
        const order = state.orders.find((o) => o.trade_no === p.trade_no);
        if (!order) throw new ApiError(404, 'no such order');
        // `opening: true` goes through the provider's way: opening first, complete a moment later.
        return sendJson(res, 200, p.opening === true ? biz.payOrder(order) : biz.completeOrder(state, order));
      }
      case 'POST /support/reply': {
        const u = userOf(p.email);
        if (typeof p.body !== 'string' || p.body === '') throw new ApiError(400, 'reply needs a body');
        const m = { id: state.nextId.message++, userId: u.id, sender: 'admin' as const, type: 'text' as const, body: p.body, created_at: nowSeconds(), nonce: null };
        state.messages.push(m);
        const { userId: _owner, ...pushed } = m;
        supportWs.sendTo(u.id, pushed);
        return sendJson(res, 200, m.id);
      }
      case 'POST /notices': {
        if (p.kind !== 'announcement' && p.kind !== 'marketing') throw new ApiError(400, 'kind is announcement or marketing');
        if (typeof p.title !== 'string' || typeof p.body !== 'string') throw new ApiError(400, 'a notice needs a title and a body');
        const id = state.nextId.notice++;
        state.notices.push({ id, kind: p.kind, title: p.title, body: p.body, created_at: nowSeconds(), readBy: new Set() });
        // `quiet` publishes without telling the open sockets, as a notice published while a
        // client's socket was down reaches it.
        if (p.quiet !== true) supportWs.sendToAll({ type: 'broadcast', body: 'notifications' });
        return sendJson(res, 200, id);
      }
      case 'POST /support/broadcast':
        if (typeof p.body !== 'string') throw new ApiError(400, 'a broadcast needs a body');
        return sendJson(res, 200, supportWs.sendToAll({ type: 'broadcast', body: p.body }));
      case 'POST /support/chat': {
        if (p.dropAfterStore !== undefined) {
          if (!Number.isSafeInteger(p.dropAfterStore) || (p.dropAfterStore as number) < 0) throw new ApiError(400, 'dropAfterStore is a count');
          control.chat.dropAfterStore = p.dropAfterStore as number;
        }
        if (typeof p.staffReplies === 'boolean') control.chat.staffReplies = p.staffReplies;
        return sendJson(res, 200, control.chat);
      }
      case 'GET /support/sockets':
        return sendJson(res, 200, { open: supportWs.openCount() });
      case 'POST /support/sockets': {
        if (typeof p.refusing === 'boolean') supportWs.setRefusing(p.refusing);
        const closed = p.close === undefined ? 0 : (() => {
          const c = asObject(p.close);
          const code = Number.isInteger(c.code) ? (c.code as number) : 1001;
          return supportWs.closeAll(code, typeof c.reason === 'string' ? c.reason : '');
        })();
        return sendJson(res, 200, { closed, open: supportWs.openCount() });
      }
      case 'POST /support/attachment': {
        const u = userOf(p.email);
        if (typeof p.name !== 'string' || typeof p.data !== 'string' || typeof p.contentType !== 'string') throw new ApiError(400, 'name, data (base64) and contentType');
        const id = randomBytes(32).toString('hex');
        const bytes = Buffer.from(p.data, 'base64');
        const kind = p.contentType.startsWith('image/') ? ('image' as const) : p.contentType.startsWith('video/') ? ('video' as const) : ('file' as const);
        state.attachments.set(id, { id, userId: u.id, name: p.name, kind, contentType: p.contentType, bytes, createdAt: nowSeconds() });
        const m = {
          id: state.nextId.message++,
          userId: u.id,
          sender: 'admin' as const,
          type: 'attachment' as const,
          body: '',
          created_at: nowSeconds(),
          nonce: null,
          attachment_id: id,
          attachment_name: p.name,
          attachment_kind: kind,
          attachment_bytes: bytes.length,
        };
        state.messages.push(m);
        // Sent like a staff reply, so an open chat shows it at once.
        const { userId: _owner, ...pushed } = m;
        supportWs.sendTo(u.id, pushed);
        return sendJson(res, 200, { id });
      }
      case 'GET /mail':
        return sendJson(res, 200, control.mail);
      case 'GET /state':
        return sendJson(res, 200, {
          users: state.users.map((u) => ({ id: u.id, email: u.email, planId: u.planId, expiredAt: u.expiredAt, balance: u.balance, native: u.native })),
          sessions: [...state.sessions.values()].map((s) => ({ userId: s.userId, deviceId: s.deviceId, revoked: s.revoked, expired: s.expired })),
          devices: state.devices.map((d) => ({ id: d.id, userId: d.userId, name: d.name, platform: d.platform, revoked: d.revoked })),
          lineProxies: lines(),
        });
      case 'POST /reset':
        state = seedState(demo, trial);
        control = freshControl();
        captchaTokens.clear();
        advertisements.set(DEFAULT_ADVERTISEMENTS);
        supportWs.setRefusing(false);
        supportWs.closeAll(1001, 'reset');
        return sendJson(res, 200, true);
      case 'POST /shutdown':
        sendJson(res, 200, true);
        setImmediate(() => void close());
        return;
      default:
        return sendJson(res, 404, { error: { message: 'unknown admin route' } });
    }
  }

  // ---- dispatch -------------------------------------------------------------------------------

  function matchFault(method: string, pathname: string): Fault | undefined {
    const idx = control.faults.findIndex(
      (f) => (!f.method || f.method === method) && (f.path.endsWith('*') ? pathname.startsWith(f.path.slice(0, -1)) : f.path === pathname),
    );
    if (idx < 0) return undefined;
    const fault = control.faults[idx]!;
    if (fault.times !== undefined) {
      fault.times--;
      if (fault.times <= 0) control.faults.splice(idx, 1);
    }
    return fault;
  }

  function record(req: IncomingMessage, url: URL, body: Buffer): LogEntry {
    const headers: Record<string, string> = {};
    for (const name of ['x-qentra-platform', 'x-qentra-direct', 'authorization', 'content-type', 'user-agent']) {
      const v = req.headers[name];
      if (typeof v === 'string') headers[name] = name === 'authorization' ? maskAuthorization(v) : v;
    }
    let logged: unknown = null;
    if (body.length) {
      const isJson = (req.headers['content-type'] ?? '').includes('json');
      try {
        logged = isJson ? redactBody(JSON.parse(body.toString('utf8'))) : { bytes: body.length };
      } catch {
        logged = { bytes: body.length };
      }
    }
    const query = new URLSearchParams(url.search);
    for (const key of ['token']) if (query.has(key)) query.set(key, `<${query.get(key)!.length} chars>`);
    const queryText = query.size ? `?${query.toString()}` : '';
    const entry: LogEntry = { seq: ++control.seq, at: Date.now(), method: req.method ?? '', path: url.pathname, query: queryText, headers, body: logged, status: null };
    control.log.push(entry);
    if (control.log.length > REQUEST_LOG_LIMIT) control.log.shift();
    return entry;
  }

  async function handle(req: IncomingMessage, res: ServerResponse) {
    const url = new URL(req.url ?? '/', origin);
    const isAdmin = url.pathname.startsWith('/__admin/');
    const limit = url.pathname === '/api/client/support/upload' ? UPLOAD_LIMIT_BYTES : ACTION_BODY_LIMIT_BYTES;
    let body: Buffer;
    try {
      body = await readBody(req, limit);
    } catch (e) {
      if (e instanceof BodyTooLarge) return sendJson(res, 413, { error: { message: '请求内容过大' } }, { Connection: 'close' });
      throw e;
    }
    const entry = isAdmin ? null : record(req, url, body);
    res.on('finish', () => {
      if (entry) entry.status = res.statusCode;
    });
    try {
      if (isAdmin) return handleAdmin(req, res, url, body);
      const fault = matchFault(req.method ?? '', url.pathname);
      if (fault?.delayMs) await sleep(fault.delayMs);
      if (fault?.drop) return void req.socket.destroy();
      if (fault?.status !== undefined) {
        const faultBody = fault.body !== undefined ? fault.body : { error: { message: `服务暂时不可用（${fault.status}）` } };
        return sendJson(res, fault.status, faultBody, fault.headers);
      }
      const helpImageMatch = /^\/api\/client\/help-images\/([A-Za-z0-9_-]{43})$/.exec(url.pathname);
      if (helpImageMatch && req.method === 'GET') {
        const image = helpImage(helpImageMatch[1]!);
        if (!image) throw new ApiError(404, '图片不存在');
        return sendBytes(res, 200, image, 'image/png', { 'Cache-Control': 'public, max-age=86400' });
      }
      const adPicture = /^\/api\/client\/advertisements\/([^/]+)\/image$/.exec(url.pathname);
      if (adPicture && req.method === 'GET') {
        const found = advertisements.picture(decodeURIComponent(adPicture[1]!), url.searchParams.get('v'));
        if (!found) throw new ApiError(404, '图片不存在');
        // The page fetches the picture itself, from its own origin, without credentials.
        return sendBytes(res, 200, found.bytes, found.type, { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'public, max-age=86400' });
      }
      if (url.pathname === WIDGET_PAGE_PATH && req.method === 'GET') {
        return sendBytes(res, 200, WIDGET_PAGE, 'text/html; charset=utf-8', { 'Content-Security-Policy': WIDGET_PAGE_POLICY });
      }
      if (url.pathname === WIDGET_SCRIPT_PATH && req.method === 'GET') {
        return sendBytes(res, 200, WIDGET_SCRIPT, 'text/javascript; charset=utf-8');
      }
      if (url.pathname.startsWith('/api/client/')) return await handleClient(req, res, url, body);
      if (url.pathname.startsWith('/api/v1/')) return handleProvider(req, res, url, body);
      if (url.pathname === CHECK_PATH && (req.method === 'GET' || req.method === 'HEAD')) return answerCheck(res);
      const geo = /^\/geoip\/([a-z]{2})\.list$/.exec(url.pathname);
      if (geo && req.method === 'GET') {
        const text = geoipList(geo[1]!);
        return text === null ? sendBytes(res, 404, 'not found\n', 'text/plain') : sendBytes(res, 200, text, 'text/plain; charset=utf-8');
      }
      if (url.pathname.startsWith(biz.PAYMENT_PAGE_PREFIX) && (req.method === 'GET' || req.method === 'POST')) {
        const no = url.pathname.slice(biz.PAYMENT_PAGE_PREFIX.length);
        const order = state.orders.find((o) => o.trade_no === no);
        const paid = req.method === 'POST' && order !== undefined && biz.payOrder(order);
        const page = biz.paymentPage(state, no, paid);
        if (page === null) throw new ApiError(404, '订单不存在');
        return sendBytes(res, 200, page, 'text/html; charset=utf-8', { 'Content-Security-Policy': "default-src 'none'; form-action 'self'" });
      }
      if (url.pathname === CAPTCHA_PAGE_PATH && req.method === 'GET') {
        return sendBytes(res, 200, CAPTCHA_PAGE, 'text/html; charset=utf-8', { 'Content-Security-Policy': CAPTCHA_PAGE_POLICY });
      }
      if (url.pathname === CAPTCHA_SCRIPT_PATH && req.method === 'GET') {
        return sendBytes(res, 200, CAPTCHA_SCRIPT, 'text/javascript; charset=utf-8');
      }
      if (url.pathname === CAPTCHA_VERIFY_PATH && req.method === 'POST') {
        return sendJson(res, 200, { token: captchaTokens.issue() });
      }
      if (url.pathname === '/entrance/network-entrance.json' && req.method === 'GET') {
        return sendJson(res, 200, sealEntranceDocument(signer, decryptionKey, applicationId, entranceContent()));
      }
      throw new ApiError(404, '接口不存在');
    } catch (e) {
      if (e instanceof ApiError) return sendError(res, e);
      if (e instanceof EnvelopeKeyError) return sendJson(res, 400, { error: { message: e.message } });
      log(`internal error on ${req.method} ${url.pathname}: ${(e as Error).stack ?? e}`);
      if (!res.headersSent) sendJson(res, 500, { error: { message: '服务器内部错误' } });
    }
  }

  const server = https.createServer(
    {
      key: readFileSync(path.join(options.dir, 'server.key')),
      cert: readFileSync(path.join(options.dir, 'server.crt')),
    },
    (req, res) => {
      handle(req, res).catch((e) => {
        log(`unhandled: ${(e as Error).stack ?? e}`);
        if (!res.headersSent) sendJson(res, 500, { error: { message: '服务器内部错误' } });
      });
    },
  );
  server.keepAliveTimeout = 5000;
  server.on('tlsClientError', () => {});
  server.on('upgrade', (req: IncomingMessage, socket: Duplex) => {
    if (!supportWs.upgrade(req, socket)) socket.destroy();
  });
  // The same port answers the connectivity check in plain HTTP: a latency test fetches it through
  // a line from the kernel, which trusts only the system's authorities. Nothing else is served
  // without TLS.
  const plain = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://check');
    const entry = record(req, url, Buffer.alloc(0));
    res.on('finish', () => (entry.status = res.statusCode));
    if (url.pathname === CHECK_PATH && (req.method === 'GET' || req.method === 'HEAD')) return answerCheck(res);
    sendBytes(res, 400, 'this port speaks HTTPS\n', 'text/plain', { Connection: 'close' });
  });
  plain.keepAliveTimeout = 5000;
  const sockets = new Set<Socket>();
  // The first byte tells the two apart: a TLS handshake record starts with 22.
  const listener = net.createServer((s: Socket) => {
    sockets.add(s);
    s.once('close', () => sockets.delete(s));
    s.on('error', () => s.destroy());
    s.once('readable', () => {
      const first: Buffer | null = s.read(1);
      if (first === null) return void s.destroy();
      s.unshift(first);
      (first[0] === TLS_HANDSHAKE ? server : plain).emit('connection', s);
    });
  });

  await new Promise<void>((resolve, reject) => {
    listener.once('error', reject);
    listener.listen(options.port ?? 0, host, () => {
      listener.off('error', reject);
      resolve();
    });
  });
  const port = (listener.address() as AddressInfo).port;
  origin = `https://${lineHost}:${port}`;

  let resolveClosed!: () => void;
  const closed = new Promise<void>((r) => (resolveClosed = r));
  let closing: Promise<void> | null = null;
  function close(): Promise<void> {
    closing ??= (async () => {
      const done = new Promise<void>((r) => listener.close(() => r()));
      for (const s of sockets) s.destroy();
      await done;
      await lineProxies.close();
      resolveClosed();
    })();
    return closing;
  }

  return {
    origin,
    adminToken,
    entrancePublicKey: signer.publicKeyText,
    lineProxies: { httpPort: lineProxies.httpPort, socksPort: lineProxies.socksPort },
    close,
    closed,
  };
}
