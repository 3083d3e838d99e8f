import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { parse } from 'yaml';
import { SUITE_ENTRANCE_KEY, SUITE_SUBSCRIPTION } from '../src/crypto.js';
import { APP_ID, clientKeyPair, openEntrance, openEnvelope, signIn, startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

async function subscriptionContent(token: string) {
  const kp = clientKeyPair(SUITE_SUBSCRIPTION);
  const a = await stand.call('POST', '/api/client/subscription/refresh', {
    token,
    headers: { 'X-Qentra-Direct': 'prepare' },
    json: { format: 'mihomo', delivery: 'direct', encryption_key: kp.publicKeyText },
  });
  return { a, kp };
}

describe('sign-in with e-mail code to subscription content', () => {
  it('registers with the mailed code, then me, config and subscription content answer', async () => {
    const email = 'new.user@lanfan.example';
    const sent = await stand.call('POST', '/api/client/passport/email-code', { json: { email, isforget: 0 } });
    assert.equal(sent.status, 200);
    assert.equal(sent.json.data, true);
    const mail = (await stand.admin('GET', '/mail')).filter((m: any) => m.to === email);
    assert.equal(mail.length, 1);
    assert.match(mail[0].code, /^\d{6}$/);

    const wrong = await stand.call('POST', '/api/client/passport/register', { json: { email, password: 'Secret-pass-1', email_code: '000000' === mail[0].code ? '111111' : '000000' } });
    assert.deepEqual([wrong.status, wrong.json.error.message], [400, '邮箱验证码有误']);

    const reg = await stand.call('POST', '/api/client/passport/register', { json: { email, password: 'Secret-pass-1', email_code: mail[0].code } });
    assert.equal(reg.status, 200);
    const token: string = reg.json.data.access_token;
    assert.ok(token.length >= 20 && !/[\r\n]/.test(token));

    const me = await stand.call('GET', '/api/client/me?refresh=1', { token, headers: { 'X-Qentra-Direct': 'prepare' } });
    assert.equal(me.status, 200);
    assert.equal(me.json.data.email, email);
    assert.equal(typeof me.json.data.balance, 'number');

    const config = await stand.call('GET', '/api/client/config');
    assert.equal(config.json.data.application_id, APP_ID);
    for (const key of ['doh_url', 'rule_source', 'default_mode']) assert.equal(typeof config.json.data.settings[key], 'string');
    for (const key of ['allow_rule_source_change', 'allow_mode_change', 'allow_system_proxy', 'allow_tun']) {
      assert.equal(typeof config.json.data.settings[key], 'boolean');
    }

    // A fresh account has no plan: the operator says so instead of delivering lines.
    const { a: none } = await subscriptionContent(token);
    assert.deepEqual([none.status, none.json.error.message], [403, '当前账号没有可用套餐，请先购买套餐']);
  });

  it('delivers the demo account lines sealed, as a Clash document with rules', async () => {
    const token = await signIn(stand);
    const { a, kp } = await subscriptionContent(token);
    assert.equal(a.status, 200);
    const content: any = openEnvelope(kp, a.json);
    assert.equal(content.format, 'mihomo');
    assert.match(content.usage, /^upload=\d+; download=\d+; total=\d+; expire=\d+$/);
    const doc = parse(content.text);
    const types = new Set(doc.proxies.map((p: any) => p.type));
    for (const t of ['http', 'socks5', 'vmess', 'trojan', 'ss', 'vless', 'hysteria2']) assert.ok(types.has(t), t);
    const loopback = doc.proxies.filter((p: any) => p.type === 'http' || p.type === 'socks5');
    assert.ok(loopback.every((p: any) => p.server === '127.0.0.1' && p.username && p.password));
    assert.equal(doc.rules.at(-1), 'MATCH,节点选择');
    const groups = doc['proxy-groups'].map((g: any) => g.name);
    for (const rule of doc.rules as string[]) {
      const target = rule.startsWith('MATCH,') ? rule.split(',')[1] : rule.split(',')[2];
      assert.ok(target === 'DIRECT' || target === 'REJECT' || groups.includes(target), rule);
    }

    // The trial account's plan has run out.
    const trial = await signIn(stand, 'trial@lanfan.example', 'LanfanTrial2026');
    const { a: expired } = await subscriptionContent(trial);
    assert.deepEqual([expired.status, expired.json.error.message], [403, '套餐已过期，请续费后更新订阅']);
  });

  it('refuses a subscription request without a usable public key', async () => {
    const token = await signIn(stand);
    const short = Buffer.alloc(1215).toString('base64url');
    for (const encryption_key of [undefined, short, Buffer.alloc(1216).toString('base64')]) {
      const a = await stand.call('POST', '/api/client/subscription/refresh', { token, json: { format: 'mihomo', delivery: 'direct', encryption_key } });
      assert.equal(a.status, 400);
    }
  });

  it('answers the native lines in a sealed schema 1 document, and their absence', async () => {
    const token = await signIn(stand);
    const kp = clientKeyPair(SUITE_SUBSCRIPTION);
    const a = await stand.call('POST', '/api/client/subscription/native-kvr', { token, json: { encryption_key: kp.publicKeyText } });
    const doc: any = openEnvelope(kp, a.json);
    assert.equal(doc.schema_version, 1);
    assert.equal(doc.available, true);
    assert.match(doc.subscription_token, /^[0-9A-Za-z]{32}$/);
    assert.equal(new URL(doc.api_origin).protocol, 'https:');
    assert.ok(doc.nodes.length > 0 && doc.nodes.every((n: any) => /^[0-9a-f-]{36}$/.test(n.node_id) && n.endpoint.port > 0));
    // The bootstrap data names the same nodes, which the native transport reads.
    assert.deepEqual(doc.bootstrap.nodes.map((n: any) => n.node_id), doc.nodes.map((n: any) => n.node_id));

    await stand.admin('POST', '/native', { email: 'demo@lanfan.example', available: false, reason: 'plugin_unavailable' });
    const kp2 = clientKeyPair(SUITE_SUBSCRIPTION);
    const b = await stand.call('POST', '/api/client/subscription/native-kvr', { token, json: { encryption_key: kp2.publicKeyText } });
    assert.deepEqual(openEnvelope(kp2, b.json), { schema_version: 1, available: false, reason: 'plugin_unavailable' });
    await stand.admin('POST', '/native', { email: 'demo@lanfan.example', available: true });
  });

  it('hands the entrance key only to a session, and the bootstrap document opens with it', async () => {
    const anon = await stand.call('POST', '/api/client/network-key', { json: { encryption_key: clientKeyPair(SUITE_ENTRANCE_KEY).publicKeyText } });
    assert.equal(anon.status, 401);
    const token = await signIn(stand);
    const kp = clientKeyPair(SUITE_ENTRANCE_KEY);
    const a = await stand.call('POST', '/api/client/network-key', { token, json: { encryption_key: kp.publicKeyText } });
    const key: any = openEnvelope(kp, a.json);
    assert.equal(key.application_id, APP_ID);
    assert.equal(Buffer.from(key.decryption_key, 'base64').length, 32);

    await stand.admin('POST', '/entrance', { gateways: ['https://127.0.0.1:1'], revision: 9 });
    const boot = await stand.call('GET', '/api/client/network-bootstrap');
    const content = openEntrance(boot.json.data, boot.json.data.public_key, key.decryption_key);
    assert.deepEqual([content.application_id, content.gateways, content.revision], [APP_ID, ['https://127.0.0.1:1'], 9]);
    const health = await stand.call('GET', '/api/client/network-health');
    assert.equal(health.json.data.application_id, APP_ID);
    const file = await stand.call('GET', '/entrance/network-entrance.json');
    assert.equal(file.json.public_key, boot.json.data.public_key);
  });

  it('carries traffic through the account http and socks5 lines to loopback only', async () => {
    const echo = net.createServer((s) => s.pipe(s));
    await new Promise<void>((r) => echo.listen(0, '127.0.0.1', r));
    const echoPort = (echo.address() as net.AddressInfo).port;
    const state = await stand.admin('GET', '/state');
    const { httpPort, socksPort } = state.lineProxies;
    const token = await signIn(stand);
    const { a, kp } = await subscriptionContent(token);
    const doc = parse((openEnvelope(kp, a.json) as any).text);
    const httpLine = doc.proxies.find((p: any) => p.type === 'http');
    assert.equal(httpLine.port, httpPort);
    const auth = Buffer.from(`${httpLine.username}:${httpLine.password}`).toString('base64');

    const exchange = (port: number, hello: Buffer, expectPrefix: string) =>
      new Promise<string>((resolve, reject) => {
        const s = net.connect(port, '127.0.0.1', () => s.write(hello));
        let got = '';
        s.on('data', (d) => {
          got += d.toString('latin1');
          if (got.startsWith(expectPrefix) && got.includes('\r\n\r\n') && !got.includes('ping')) s.write('ping');
          if (got.includes('ping') || !got.startsWith(expectPrefix)) s.end();
        });
        s.on('close', () => resolve(got));
        s.on('error', reject);
      });
    const through = await exchange(httpPort, Buffer.from(`CONNECT 127.0.0.1:${echoPort} HTTP/1.1\r\nProxy-Authorization: Basic ${auth}\r\n\r\n`), 'HTTP/1.1 200');
    assert.match(through, /^HTTP\/1\.1 200[^]*ping$/);
    const noAuth = await exchange(httpPort, Buffer.from(`CONNECT 127.0.0.1:${echoPort} HTTP/1.1\r\n\r\n`), 'HTTP/1.1 200');
    assert.match(noAuth, /^HTTP\/1\.1 407/);
    const offMachine = await exchange(httpPort, Buffer.from(`CONNECT 192.0.2.1:443 HTTP/1.1\r\nProxy-Authorization: Basic ${auth}\r\n\r\n`), 'HTTP/1.1 200');
    assert.match(offMachine, /^HTTP\/1\.1 403/);

    // SOCKS5 with user name and password, to the echo server.
    const socksLine = doc.proxies.find((p: any) => p.type === 'socks5');
    assert.equal(socksLine.port, socksPort);
    const socksReply = await new Promise<Buffer>((resolve, reject) => {
      const s = net.connect(socksPort, '127.0.0.1');
      const u = Buffer.from(socksLine.username);
      const p = Buffer.from(socksLine.password);
      let stage = 0;
      let acc = Buffer.alloc(0);
      s.on('connect', () => s.write(Buffer.from([5, 1, 2])));
      s.on('data', (d) => {
        acc = Buffer.concat([acc, d]);
        if (stage === 0 && acc.length >= 2) {
          stage = 1;
          acc = acc.subarray(2);
          s.write(Buffer.concat([Buffer.from([1, u.length]), u, Buffer.from([p.length]), p]));
        } else if (stage === 1 && acc.length >= 2) {
          stage = 2;
          acc = acc.subarray(2);
          const port = Buffer.alloc(2);
          port.writeUInt16BE(echoPort);
          s.write(Buffer.concat([Buffer.from([5, 1, 0, 1, 127, 0, 0, 1]), port]));
        } else if (stage === 2 && acc.length >= 10) {
          stage = 3;
          acc = acc.subarray(10);
          s.write('pong');
        } else if (stage === 3 && acc.toString().includes('pong')) {
          s.end();
          resolve(acc);
        }
      });
      s.on('error', reject);
    });
    assert.equal(socksReply.toString(), 'pong');
    echo.close();
  });

  it('stores an upload once per nonce and serves it back only to its owner', async () => {
    const token = await signIn(stand);
    const nonce = 'nonce-0123456789abcdef';
    const upload = (name: string, body: Buffer, n = nonce) =>
      stand.call('POST', `/api/client/support/upload?name=${encodeURIComponent(name)}&nonce=${n}&batch=batch-0123456789abcdef`, {
        token,
        body,
        headers: { 'Content-Type': 'application/octet-stream' },
      });
    const first = await upload('日志.txt', Buffer.from('连接失败的日志\n'));
    assert.equal(first.status, 200);
    const msg = first.json.data;
    assert.deepEqual([msg.type, msg.attachment_kind, msg.attachment_name, msg.attachment_bytes], ['attachment', 'file', '日志.txt', Buffer.byteLength('连接失败的日志\n')]);
    assert.match(msg.attachment_id, /^[0-9a-f]{64}$/);
    const again = await upload('日志.txt', Buffer.from('连接失败的日志\n'));
    assert.equal(again.json.data.id, msg.id);

    for (const [name, body, n] of [['a/b.txt', Buffer.from('x'), nonce + 'x'], ['x.exe', Buffer.from('x'), nonce + 'y'], ['x.txt', Buffer.from('x'), 'short']] as const) {
      const a = await upload(name, body, n);
      assert.ok(a.status >= 400 && typeof a.json.error.message === 'string', name);
    }

    const asJson = await stand.call('POST', `/api/client/support/upload?name=a.txt&nonce=${nonce}z&batch=batch-0123456789abcdef`, {
      token,
      body: Buffer.from('x'),
      headers: { 'Content-Type': 'application/json' },
    });
    assert.equal(asJson.status, 415);

    const got = await stand.call('GET', `/api/client/support/attachments/${msg.attachment_id}`, { token });
    assert.equal(got.status, 200);
    assert.equal(got.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(got.body.toString(), '连接失败的日志\n');
    const trial = await signIn(stand, 'trial@lanfan.example', 'LanfanTrial2026');
    const foreign = await stand.call('GET', `/api/client/support/attachments/${msg.attachment_id}`, { token: trial });
    assert.equal(foreign.status, 404);
    const messages = await stand.call('GET', '/api/client/support/messages', { token });
    assert.ok(messages.json.data.some((m: any) => m.id === msg.id));
  });

  it('serves the help articles\' pictures by the base64url SHA-256 of their bytes, without login', async () => {
    const config = await stand.call('GET', '/api/client/config');
    assert.equal(config.status, 200);
    const articles = (JSON.parse(config.body.toString()) as { data: { settings: { help_articles: { body: string }[] } } }).data.settings.help_articles;
    const named = articles.map((a) => /\/api\/client\/help-images\/([A-Za-z0-9_-]{43})\)/.exec(a.body)?.[1]).filter(Boolean);
    assert.equal(named.length, 1);
    const image = await stand.call('GET', `/api/client/help-images/${named[0]}`, { platform: false });
    assert.equal(image.status, 200);
    assert.equal(image.headers['content-type'], 'image/png');
    assert.deepEqual([...image.body.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(createHash('sha256').update(image.body).digest('base64url'), named[0]);
    assert.equal((await stand.call('GET', `/api/client/help-images/${'A'.repeat(43)}`, { platform: false })).status, 404);
    assert.notEqual((await stand.call('GET', `/api/client/help-images/${named[0]!.slice(1)}`, { platform: false })).status, 200);
  });

  it('serves GEOIP country lists by lower-case code', async () => {
    const cn = await stand.call('GET', '/geoip/cn.list', { platform: false });
    assert.equal(cn.status, 200);
    const lines = cn.body.toString().split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
    assert.ok(lines.length > 10 && lines.every((l) => /^[0-9a-f.:]+\/\d{1,3}$/.test(l)));
    assert.equal((await stand.call('GET', '/geoip/zz.list', { platform: false })).status, 404);
    assert.equal((await stand.call('GET', '/geoip/CN.list', { platform: false })).status, 404);
  });
});
