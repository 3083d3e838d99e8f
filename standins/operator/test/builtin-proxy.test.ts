import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { SUITE_PROXY } from '../src/crypto.js';
import { clientKeyPair, openEnvelope, startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

// Opens a tunnel through the stand-in's HTTP proxy and answers the proxy's status line.
function connectStatus(port: number, authorization: string, target: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\nProxy-Authorization: ${authorization}\r\n\r\n`);
    });
    s.once('data', (chunk: Buffer) => {
      resolve(chunk.toString('latin1').split('\r\n')[0]!);
      s.destroy();
    });
    s.once('error', reject);
  });
}

describe('built-in upstream proxy', () => {
  it('is sealed to the key in the query, asked without any client header', async () => {
    const kp = clientKeyPair(SUITE_PROXY);
    const a = await stand.call('GET', `/api/client/builtin-proxy?key=${kp.publicKeyText}`, { platform: false });
    assert.equal(a.status, 200);
    assert.equal(a.json.data.suite, SUITE_PROXY);
    const doc = openEnvelope(kp, a.json) as any;
    assert.equal(doc.visible, true);
    assert.equal(doc.enabled, true);
    assert.deepEqual(
      doc.proxies.map((p: any) => p.url),
      [`http://127.0.0.1:${stand.op.lineProxies.httpPort}`, `socks5://127.0.0.1:${stand.op.lineProxies.socksPort}`],
    );
    // Its credentials open the loopback proxy.
    const auth = `Basic ${Buffer.from(`${doc.username}:${doc.password}`).toString('base64')}`;
    const target = new URL(stand.op.origin).host;
    assert.match(await connectStatus(stand.op.lineProxies.httpPort, auth, target), / 200 /);
    assert.match(await connectStatus(stand.op.lineProxies.httpPort, 'Basic eDp5', target), / 407 /);
  });

  it('refuses a missing or malformed key', async () => {
    for (const query of ['', '?key=', '?key=abc', `?key=${'A'.repeat(1622)}=`]) {
      const a = await stand.call('GET', `/api/client/builtin-proxy${query}`, { platform: false });
      assert.equal(a.status, 400, query);
    }
  });
});
