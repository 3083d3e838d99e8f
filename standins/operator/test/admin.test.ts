import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { SUITE_SUBSCRIPTION } from '../src/crypto.js';
import { clientKeyPair, openEnvelope, signIn, startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});
beforeEach(async () => {
  await stand.admin('POST', '/reset');
});

describe('every account action answers the demo account', () => {
  it('answers each path of the action table with data', async () => {
    const token = await signIn(stand);
    const orders = await stand.call('GET', '/api/client/commerce/orders', { token });
    const pending = orders.json.data.find((o: any) => o.status === 0).trade_no;
    const recharge = orders.json.data.find((o: any) => o.is_recharge).trade_no;
    const table: [string, string, unknown?][] = [
      ['GET', '/me?refresh=1'],
      ['GET', '/session'],
      ['GET', '/guest'],
      ['GET', '/config'],
      ['GET', '/profile'],
      ['POST', '/profile', { nickname: '新昵称', avatar: '' }],
      ['GET', '/devices'],
      ['GET', '/devices?before=3'],
      ['GET', '/device-statistics'],
      ['POST', '/updates/receipt', { version: '3.0.4', stage: 'offered' }],
      ['GET', '/subscription?refresh=1'],
      ['GET', '/support/messages?before=100'],
      ['POST', '/support/ticket', {}],
      ['GET', '/support/read'],
      ['POST', '/support/read', { id: 3 }],
      ['GET', '/support/policy'],
      ['GET', '/notifications'],
      ['POST', '/notifications/read', { ids: [1, 2] }],
      ['GET', '/advertisements'],
      ['GET', '/commerce/plans?refresh=1'],
      ['GET', '/commerce/orders'],
      ['GET', '/commerce/payments'],
      ['POST', '/commerce/coupon', { plan_id: 2, period: 'year_price', code: 'YEAR50' }],
      ['GET', '/commerce/invite?refresh=1'],
      ['POST', '/commerce/invite-create', {}],
      ['GET', '/commerce/invite-details?refresh=1&current=1'],
      ['POST', '/commerce/commission-transfer', { transfer_amount: 100 }],
      ['POST', '/commerce/order-create', { plan_id: 1, period: 'month_price', coupon_code: '' }],
      ['GET', `/commerce/order-check?trade_no=${pending}`],
      ['GET', `/commerce/order-detail?trade_no=${pending}`],
      ['POST', '/commerce/order-checkout', { trade_no: pending, method: 2 }],
      ['POST', '/commerce/order-cancel', { trade_no: pending }],
      ['GET', '/commerce/recharge-config'],
      ['POST', '/commerce/recharge-create', { amount: 5000 }],
      ['GET', `/commerce/recharge-detail?trade_no=${recharge}`],
      ['GET', `/commerce/recharge-check?trade_no=${recharge}`],
    ];
    for (const [method, path, json] of table) {
      const a = await stand.call(method, `/api/client${path}`, { token, json });
      assert.equal(a.status, 200, `${method} ${path}: ${a.body}`);
      assert.ok(a.json && 'data' in a.json, `${method} ${path}`);
    }
    const heartbeat = { installation: 'a'.repeat(64), machine_key: 'b'.repeat(64), name: 'DESKTOP-LF01', os_version: 'Microsoft Windows [Version 10.0.22631.4602]', device_model: 'ThinkPad X1', chip: 'Intel(R) Core(TM) i7', client_kind: 'native', platform: 'windows', architecture: 'x86_64', version: '3.0.3' };
    const compactFirst = await stand.call('POST', '/api/client/devices/heartbeat', { token, json: { installation: 'a'.repeat(64), machine_key: 'b'.repeat(64), compact: true } });
    assert.deepEqual([compactFirst.status, compactFirst.json.error.message], [422, '设备信息需要完整上报']);
    assert.equal((await stand.call('POST', '/api/client/devices/heartbeat', { token, json: heartbeat })).status, 200);
    assert.equal((await stand.call('POST', '/api/client/devices/heartbeat', { token, json: { installation: 'a'.repeat(64), machine_key: 'b'.repeat(64), compact: true } })).status, 200);
    const revoke = await stand.call('POST', '/api/client/devices/2/revoke', { token });
    assert.equal(revoke.json.data, true);
    const logout = await stand.call('POST', '/api/client/logout', { token, json: {} });
    assert.equal(logout.json.data, true);
    assert.equal((await stand.call('GET', '/api/client/me', { token })).status, 401);
  });

  it('answers errors as /error/message with a status', async () => {
    const token = await signIn(stand);
    const cases: [string, string, unknown, number, string][] = [
      ['POST', '/passport/login', { email: 'demo@lanfan.example', password: 'wrong-password' }, 400, '邮箱或密码错误'],
      ['GET', '/commerce/order-detail?trade_no=NOPE', undefined, 404, '订单不存在'],
      ['POST', '/commerce/coupon', { plan_id: 1, period: 'month_price', code: 'YEAR50' }, 400, '该优惠券不适用于此订阅'],
      ['POST', '/commerce/recharge-create', { amount: 1 }, 400, '充值金额需在 10 元到 1000 元之间'],
      ['POST', '/passport/email-code', { email: 'demo@lanfan.example', isforget: 0 }, 400, '邮箱已在系统中存在'],
      ['GET', '/nothing-here', undefined, 404, '接口不存在'],
    ];
    for (const [method, path, json, status, message] of cases) {
      const a = await stand.call(method, `/api/client${path}`, { token, json });
      assert.deepEqual([a.status, a.json.error.message], [status, message], path);
    }
    const noPlatform = await stand.call('GET', '/api/client/config', { platform: false });
    assert.equal(noPlatform.status, 400);
  });
});

describe('admin fault scripting', () => {
  it('needs its token', async () => {
    const a = await stand.call('GET', '/__admin/requests', { platform: false });
    assert.equal(a.status, 403);
  });

  it('scripts a status for a number of requests, then lets them through', async () => {
    await stand.admin('POST', '/faults', { path: '/api/client/config', status: 503, times: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await stand.call('GET', '/api/client/config')).status);
    assert.deepEqual(statuses, [503, 503, 200]);
    await stand.admin('POST', '/faults', { path: '/api/client/commerce/*', status: 502, body: { error: { message: '上游维护中' } } });
    const token = await signIn(stand);
    const a = await stand.call('GET', '/api/client/commerce/plans', { token });
    assert.deepEqual([a.status, a.json.error.message], [502, '上游维护中']);
    await stand.admin('DELETE', '/faults');
    assert.equal((await stand.call('GET', '/api/client/commerce/plans', { token })).status, 200);
  });

  it('delays an answer and drops a connection', async () => {
    await stand.admin('POST', '/faults', { path: '/api/client/network-health', delayMs: 300, times: 1 });
    const t0 = Date.now();
    assert.equal((await stand.call('GET', '/api/client/network-health')).status, 200);
    assert.ok(Date.now() - t0 >= 280);
    await stand.admin('POST', '/faults', { path: '/api/client/network-health', drop: true, times: 1 });
    await assert.rejects(stand.call('GET', '/api/client/network-health'));
  });

  it('revokes sessions with the header, with the message, or lets them expire', async () => {
    const expectations: [string, number, string, string | undefined][] = [
      ['header', 401, '设备已下线，请重新登录', '1'],
      ['message', 403, '设备已强制下线，请重新登录', undefined],
      ['expire', 401, '登录已过期，请重新登录', undefined],
    ];
    for (const [mode, status, message, header] of expectations) {
      const token = await signIn(stand);
      await stand.admin('POST', '/sessions/revoke', { email: 'demo@lanfan.example', mode });
      const a = await stand.call('GET', '/api/client/me', { token });
      assert.deepEqual([a.status, a.json.error.message, a.headers['x-qentra-session-revoked']], [status, message, header], mode);
      assert.equal((await stand.call('GET', '/api/client/config')).status, 200);
    }
  });

  it('hands marked actions over with 409 and the provider answers the descriptor', async () => {
    await stand.admin('POST', '/direct', { actions: ['me', 'order-detail', 'invite-details'] });
    const token = await signIn(stand);
    const plain = await stand.call('GET', '/api/client/me', { token });
    assert.equal(plain.status, 200, 'without the prepare header the operator answers itself');
    const me = await stand.call('GET', '/api/client/me', { token, headers: { 'X-Qentra-Direct': 'prepare' } });
    assert.equal(me.status, 409);
    const d = me.json.direct;
    assert.ok(d.origins.length >= 1 && d.origins.every((o: string) => o.startsWith('https://')));
    assert.ok(d.path.startsWith('/api/v1/'));
    const probe = await stand.call('GET', '/api/v1/guest/comm/config', { platform: false, origin: d.origins[0] });
    assert.equal(probe.status, 200);
    const viaProvider = await stand.call(d.method, d.path, { platform: false, origin: d.origins[0], headers: { Authorization: d.authorization } });
    assert.equal(viaProvider.json.data.email, 'demo@lanfan.example');
    const unauth = await stand.call('GET', d.path, { platform: false, origin: d.origins[0], headers: { Authorization: 'nope' } });
    assert.equal(unauth.status, 401);

    const details = await stand.call('GET', '/api/client/commerce/invite-details?current=1', { token, headers: { 'X-Qentra-Direct': 'prepare' } });
    const dd = details.json.direct;
    assert.match(dd.path, /\?current=1$/);
    const whole = await stand.call('GET', dd.path, { platform: false, headers: { Authorization: dd.authorization } });
    assert.deepEqual(Object.keys(whole.json).sort(), ['data', 'total']);
  });

  it('delivers the subscription through the provider when told to', async () => {
    await stand.admin('POST', '/direct', { subscription: 'direct', maxAge: 3600 });
    const token = await signIn(stand);
    const kp = clientKeyPair(SUITE_SUBSCRIPTION);
    const a = await stand.call('POST', '/api/client/subscription/refresh', { token, json: { format: 'mihomo', delivery: 'direct', encryption_key: kp.publicKeyText } });
    const inner: any = openEnvelope(kp, a.json);
    assert.equal(inner.max_age, 3600);
    assert.equal(inner.direct.kind, 'subscription');
    const sub = await stand.call('GET', inner.direct.path, { platform: false, headers: { 'User-Agent': 'clash.meta/1.19.32' } });
    assert.equal(sub.status, 200);
    assert.match(String(sub.headers['subscription-userinfo']), /^upload=\d+; download=\d+; total=\d+/);
    assert.match(sub.body.toString(), /^mixed-port:/m);
  });

  it('logs requests with the session token masked and resets state', async () => {
    const token = await signIn(stand);
    await stand.call('GET', '/api/client/me', { token, headers: { 'X-Qentra-Direct': 'prepare' } });
    const log = await stand.admin('GET', '/requests');
    const login = log.find((e: any) => e.path === '/api/client/passport/login');
    assert.equal(login.body.password, '<14 chars>');
    const me = log.find((e: any) => e.path === '/api/client/me');
    assert.deepEqual([me.headers['x-qentra-platform'], me.headers['x-qentra-direct'], me.status], ['windows', 'prepare', 200]);
    assert.match(me.headers.authorization, /^Bearer sha256:[0-9a-f]{12}$/);
    assert.ok(!JSON.stringify(log).includes(token));
    await stand.admin('POST', '/reset');
    assert.deepEqual(await stand.admin('GET', '/requests'), []);
    assert.equal((await stand.call('GET', '/api/client/me', { token })).status, 401);
  });
});

describe('commerce and devices', () => {
  it('a paid order extends the plan, a paid recharge adds to the balance', async () => {
    const token = await signIn(stand);
    const before = (await stand.call('GET', '/api/client/subscription', { token })).json.data;
    const created = await stand.call('POST', '/api/client/commerce/order-create', { token, json: { plan_id: 2, period: 'year_price', coupon_code: 'YEAR50' } });
    const tradeNo = created.json.data;
    assert.match(tradeNo, /^[A-Za-z0-9_-]{1,80}$/);
    const detail = (await stand.call('GET', `/api/client/commerce/order-detail?trade_no=${tradeNo}`, { token })).json.data;
    assert.deepEqual([detail.total_amount, detail.discount_amount, detail.status, detail.plan.name], [23000, 5000, 0, '标准版']);
    const pay = await stand.call('POST', '/api/client/commerce/order-checkout', { token, json: { trade_no: tradeNo, method: 2 } });
    assert.equal(pay.json.data.type, 1);
    assert.match(pay.json.data.data, /^https:\/\//);
    await stand.admin('POST', '/orders/pay', { trade_no: tradeNo });
    assert.equal((await stand.call('GET', `/api/client/commerce/order-check?trade_no=${tradeNo}`, { token })).json.data, 3);
    const after = (await stand.call('GET', '/api/client/subscription', { token })).json.data;
    assert.equal(after.expired_at, before.expired_at + 365 * 86400);
    const cancelPaid = await stand.call('POST', '/api/client/commerce/order-cancel', { token, json: { trade_no: tradeNo } });
    assert.equal(cancelPaid.status, 400);

    const balance = (await stand.call('GET', '/api/client/me', { token })).json.data.balance;
    const recharge = (await stand.call('POST', '/api/client/commerce/recharge-create', { token, json: { amount: 3000 } })).json.data;
    assert.equal((await stand.call('GET', `/api/client/commerce/order-detail?trade_no=${recharge}`, { token })).status, 404, 'a recharge is not a plan order');
    await stand.admin('POST', '/orders/pay', { trade_no: recharge });
    assert.equal((await stand.call('GET', '/api/client/me', { token })).json.data.balance, balance + 3000);
  });

  it('the payment page pays an order, which opens a moment later and then completes', async () => {
    const token = await signIn(stand);
    const config = (await stand.call('GET', '/api/client/commerce/recharge-config', { token })).json.data;
    assert.deepEqual([config.min_amount, config.max_amount], [10, 1000], 'limits in yuan');
    const recharge = (await stand.call('POST', '/api/client/commerce/recharge-create', { token, json: { amount: 5000 } })).json.data;
    const checkout = (await stand.call('POST', '/api/client/commerce/recharge-checkout', { token, json: { trade_no: recharge, method: 2 } })).json.data;
    assert.equal(checkout.type, 1);
    const address = new URL(checkout.data);
    assert.equal(address.origin, stand.op.origin);
    const page = await stand.call('GET', address.pathname, { platform: false });
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /<button id="pay"[^>]*>确认付款 ¥50\.50<\/button>/);
    assert.equal((await stand.call('POST', address.pathname, { platform: false })).status, 200);
    const check = () => stand.call('GET', `/api/client/commerce/recharge-check?trade_no=${recharge}`, { token }).then((a) => a.json.data);
    assert.equal(await check(), 1);
    const balance = (await stand.call('GET', '/api/client/me', { token })).json.data.balance;
    let status = 1;
    for (let i = 0; i < 100 && status === 1; i += 1) {
      await new Promise((r) => setTimeout(r, 100));
      status = await check();
    }
    assert.equal(status, 3);
    assert.equal((await stand.call('GET', '/api/client/me', { token })).json.data.balance, balance + 5000);
    const again = await stand.call('GET', address.pathname, { platform: false });
    assert.doesNotMatch(again.body.toString(), /id="pay"/, 'a paid order offers no second payment');
  });

  it('signing another device out revokes only that device session', async () => {
    const heartbeat = (token: string, installation: string) =>
      stand.call('POST', '/api/client/devices/heartbeat', {
        token,
        json: { installation, machine_key: '', name: installation.slice(0, 6), os_version: '', device_model: '', chip: '', client_kind: 'native', platform: 'windows', architecture: 'x86_64', version: '3.0.3' },
      });
    const first = await signIn(stand);
    const second = await signIn(stand);
    const d1 = (await heartbeat(first, '1'.repeat(64))).json.data.device_id;
    const d2 = (await heartbeat(second, '2'.repeat(64))).json.data.device_id;
    const own = await stand.call('POST', `/api/client/devices/${d1}/revoke`, { token: first });
    assert.equal(own.status, 400);
    assert.equal((await stand.call('POST', `/api/client/devices/${d2}/revoke`, { token: first })).json.data, true);
    const revoked = await stand.call('GET', '/api/client/me', { token: second });
    assert.deepEqual([revoked.status, revoked.headers['x-qentra-session-revoked']], [401, '1']);
    assert.equal((await stand.call('GET', '/api/client/me', { token: first })).status, 200);
    const listed = (await stand.call('GET', '/api/client/devices', { token: first })).json.data;
    assert.ok(listed.some((d: any) => d.id === d1 && d.current === true && d.online === true));
    assert.ok(!listed.some((d: any) => d.id === d2));
  });
});
