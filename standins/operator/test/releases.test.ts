import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { RELEASE_DOWNLOAD_URL } from '../src/releases.js';
import { startStand, type Stand } from './support.js';

const RELEASES = '/api/client/updates/windows/x86_64/3.0.3';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

describe('release endpoint', () => {
  it('announces a release signed with the fixtures key that minisign verifies', async () => {
    const a = await stand.call('GET', RELEASES);
    assert.equal(a.status, 200);
    assert.equal(a.json.version, '3.0.4');
    assert.equal(a.json.force_update, false);
    const entry = a.json.platforms['windows-x86_64'];
    assert.equal(entry.url, RELEASE_DOWNLOAD_URL);
    const signature = Buffer.from(entry.signature, 'base64').toString('utf8');
    assert.match(signature, /^untrusted comment: .*\ntrusted comment: .*\tversion:3\.0\.4\n/ms);

    // The signature holds for the fixture package under the fixture key.
    const fixtures = path.resolve(import.meta.dirname, '../../../run/update-fixtures');
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'release-sig-'));
    try {
      writeFileSync(path.join(tmp, 'package.minisig'), signature);
      const out = execFileSync('minisign', ['-V', '-p', path.join(fixtures, 'test.pub'), '-x', path.join(tmp, 'package.minisig'), '-m', path.join(fixtures, 'package.bin')]);
      assert.match(out.toString(), /Signature and comment signature verified/);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });

  it('answers 204 to the released version and when no release is set, and forces on request', async () => {
    assert.equal((await stand.call('GET', '/api/client/updates/windows/x86_64/3.0.4')).status, 204);
    await stand.admin('POST', '/release', { release: { version: '3.0.5', force: true, signature: 'other' } });
    const forced = await stand.call('GET', RELEASES);
    assert.equal(forced.json.version, '3.0.5');
    assert.equal(forced.json.force_update, true);
    await stand.admin('POST', '/release', { release: { signature: '' } });
    assert.equal((await stand.call('GET', RELEASES)).json.platforms['windows-x86_64'].signature, '');
    await stand.admin('POST', '/release', { release: null });
    assert.equal((await stand.call('GET', RELEASES)).status, 204);
    await assert.rejects(stand.admin('POST', '/release', { release: { signature: 'forged' } }), /400/);
    await stand.admin('POST', '/release', { release: {} });
  });

  it('serves the package, its mirror, a mirror that stalls, and the installer packages', async () => {
    const fixtures = path.resolve(import.meta.dirname, '../../../run/update-fixtures');
    for (const [route, file] of [['package.bin', 'package.bin'], ['mirror/package.bin', 'package.bin'], ['installer.exe', 'installer.exe'], ['traversal.zip', 'traversal.zip']]) {
      const a = await stand.call('GET', `/api/client/update-packages/${route}`);
      assert.equal(a.status, 200, route);
      assert.ok(a.body.equals(readFileSync(path.join(fixtures, file!))), route);
    }
    assert.equal((await stand.call('GET', '/api/client/update-packages/../test.key')).status, 404);
    assert.equal((await stand.call('GET', '/api/client/update-packages/other.bin')).status, 404);

    // The stalling mirror announces the whole package and sends its first 1000 bytes only.
    const size = readFileSync(path.join(fixtures, 'package.bin')).length;
    const head = await new Promise<{ length: number; received: number }>((resolve, reject) => {
      const req = https.request(`${stand.op.origin}/api/client/update-packages/stall/package.bin`, { headers: { 'x-qentra-platform': 'windows' }, ca: readFileSync(path.join(stand.dir, 'ca.crt')), agent: false }, (res) => {
        let received = 0;
        res.on('data', (c: Buffer) => {
          received += c.length;
          if (received >= 1000) {
            resolve({ length: Number(res.headers['content-length']), received });
            req.destroy();
          }
        });
        res.on('end', () => reject(new Error('the stalling mirror ended its body')));
      });
      req.on('error', () => undefined);
      req.end();
    });
    assert.equal(head.length, size);
    assert.equal(head.received, 1000);
  });

  it('points the download at its own package route on request, on a named host at its own port', async () => {
    const fixtures = path.resolve(import.meta.dirname, '../../../run/update-fixtures');
    const port = new URL(stand.op.origin).port;
    try {
      await stand.admin('POST', '/release', { release: { signature: 'installer.exe', package: 'paced/installer.exe' } });
      const own = (await stand.call('GET', RELEASES)).json.platforms['windows-x86_64'];
      assert.equal(own.url, `${stand.op.origin}/api/client/update-packages/paced/installer.exe`);
      assert.match(Buffer.from(own.signature, 'base64').toString('utf8'), /\tversion:3\.0\.4\n/);
      await stand.admin('POST', '/release', { release: { signature: 'installer.exe', package: 'installer.exe', host: 'downloads.lanfan.test' } });
      const named = (await stand.call('GET', RELEASES)).json.platforms['windows-x86_64'];
      assert.equal(named.url, `https://downloads.lanfan.test:${port}/api/client/update-packages/installer.exe`);

      // The paced route sends the whole installer.
      const installer = readFileSync(path.join(fixtures, 'installer.exe'));
      const paced = await stand.call('GET', new URL(own.url).pathname);
      assert.equal(paced.status, 200);
      assert.ok(paced.body.equals(installer));

      for (const release of [{ package: 'test.key' }, { package: '../installer.exe' }, { host: 'a/b' }, { host: 'user@downloads.lanfan.test' }, { host: 7 }]) {
        await assert.rejects(stand.admin('POST', '/release', { release }), /400/, JSON.stringify(release));
      }
    } finally {
      await stand.admin('POST', '/release', { release: {} });
    }
  });
});
