import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

// One plain HTTP request to the stand-in's own port.
function plain(method: string, pathname: string): Promise<{ status: number; body: string }> {
  const { port } = new URL(stand.op.origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c: string) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('connectivity check of the latency tests', () => {
  it('answers an empty 204 over TLS and in plain HTTP on the same port', async () => {
    const secure = await stand.call('GET', '/generate_204', { platform: false });
    assert.equal(secure.status, 204);
    assert.equal(secure.body.length, 0);
    for (const method of ['GET', 'HEAD']) {
      assert.deepEqual(await plain(method, '/generate_204'), { status: 204, body: '' });
    }
    // Plain requests are logged like the others, so a test can see which checks arrived.
    const log: { method: string; path: string; status: number }[] = await stand.admin('GET', '/requests');
    assert.equal(log.filter((e) => e.path === '/generate_204' && e.status === 204).length, 3);
  });

  it('serves nothing else without TLS, and TLS clients are still served after plain ones', async () => {
    for (const pathname of ['/geoip/cn.list', '/api/client/config', '/__admin/log', '/generate_204/x']) {
      assert.equal((await plain('GET', pathname)).status, 400, pathname);
    }
    assert.equal((await plain('POST', '/generate_204')).status, 400);
    const list = await stand.call('GET', '/geoip/cn.list', { platform: false });
    assert.equal(list.status, 200);
  });
});
