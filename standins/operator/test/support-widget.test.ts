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

describe('external support widget', () => {
  it('serves the widget page without client headers, embeddable from any page, and the script it loads', async () => {
    const page = await stand.call('GET', '/api/client/support/external-widget?v=6', { platform: false });
    assert.equal(page.status, 200);
    assert.match(String(page.headers['content-type']), /^text\/html/);
    const policy = String(page.headers['content-security-policy']);
    assert.match(policy, /script-src 'self'/);
    assert.doesNotMatch(policy, /frame-ancestors/);
    assert.match(page.body.toString('utf8'), /<script src="\/api\/client\/support\/external-widget\.js"><\/script>/);
    const script = await stand.call('GET', '/api/client/support/external-widget.js', { platform: false });
    assert.match(script.body.toString('utf8'), /type: 'external-support-layout'/);
  });

  it('is off in the configuration until the admin turns it on', async () => {
    const external = async () => (await stand.call('GET', '/api/client/config')).json.data.settings.support.external;
    assert.equal((await external()).enabled, false);
    await stand.admin('POST', '/config', { settings: { support: { external: { enabled: true, provider: 'stand-in', key: 'k', extra: {} } } } });
    assert.equal((await external()).enabled, true);
  });
});
