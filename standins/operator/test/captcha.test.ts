import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

describe('captcha page and tokens', () => {
  it('serves the page under its own policy and the script it loads', async () => {
    const page = await stand.call('GET', '/qentra-captcha.html?channel=c1&parent=https%3A%2F%2F127.0.0.1&retry=0', { platform: false });
    assert.equal(page.status, 200);
    assert.match(String(page.headers['content-type']), /^text\/html/);
    assert.match(String(page.headers['content-security-policy']), /script-src 'self'/);
    assert.match(page.body.toString("utf8"), /<script src="\/qentra-captcha\.js"><\/script>/);
    const script = await stand.call('GET', '/qentra-captcha.js', { platform: false });
    assert.match(script.body.toString("utf8"), /postMessage\(.*parentOrigin\)/s);
  });

  it('asks for a token only while the guest settings ask for a captcha, and takes each token once', async () => {
    const email = 'captcha.user@lanfan.example';
    await stand.admin('POST', '/guest', { is_captcha: 1, captcha_type: 'turnstile' });
    try {
      const without = await stand.call('POST', '/api/client/passport/email-code', { json: { email, isforget: 0 } });
      assert.deepEqual([without.status, without.json.error.message], [400, '人机验证失败，请重试']);

      const issued = await stand.call('POST', '/qentra-captcha/verify', { json: { channel: 'c1' }, platform: false });
      const token: string = issued.json.token;
      // The token travels under the key of the captcha type; another key does not count.
      const wrongKey = await stand.call('POST', '/api/client/passport/email-code', { json: { email, isforget: 0, recaptcha_data: token } });
      assert.equal(wrongKey.status, 400);
      const fresh = (await stand.call('POST', '/qentra-captcha/verify', { json: {}, platform: false })).json.token;
      const sent = await stand.call('POST', '/api/client/passport/email-code', { json: { email, isforget: 0, turnstile_token: fresh } });
      assert.equal(sent.status, 200);
      const code = (await stand.admin('GET', '/mail')).find((m: any) => m.to === email).code;
      const reused = await stand.call('POST', '/api/client/passport/register', { json: { email, password: 'Secret-pass-1', email_code: code, turnstile_token: fresh } });
      assert.deepEqual([reused.status, reused.json.error.message], [400, '人机验证失败，请重试']);
      const next = (await stand.call('POST', '/qentra-captcha/verify', { json: {}, platform: false })).json.token;
      const reg = await stand.call('POST', '/api/client/passport/register', { json: { email, password: 'Secret-pass-1', email_code: code, turnstile_token: next } });
      assert.equal(reg.status, 200);
    } finally {
      await stand.admin('POST', '/reset');
    }
    const plain = await stand.call('POST', '/api/client/passport/email-code', { json: { email: 'plain@lanfan.example', isforget: 0 } });
    assert.equal(plain.status, 200);
  });
});
