import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, it } from 'node:test';
import {
  generateEntranceSigner,
  parseEnvelopePublicKey,
  sealEntranceDocument,
  sealEnvelope,
  SUITE_PROXY,
  SUITE_SUBSCRIPTION,
} from '../src/crypto.js';
import { APP_ID, clientKeyPair, openEntrance, openEnvelope } from './support.js';

function flip(text: string, byte: number): string {
  const b = Buffer.from(text, 'base64url');
  b[byte]! ^= 0x01;
  return b.toString('base64url');
}

describe('hybrid envelope', () => {
  it('opens with the client steps and yields the sealed JSON', () => {
    for (const value of [{ text: 'proxies: []\n', usage: 'upload=1; download=2; total=3' }, [1, 'a', null], '字符串', {}]) {
      const kp = clientKeyPair(SUITE_SUBSCRIPTION);
      const answer = { data: sealEnvelope(parseEnvelopePublicKey(kp.publicKeyText), SUITE_SUBSCRIPTION, value) };
      assert.equal(answer.data.version, 2);
      assert.equal(answer.data.suite, SUITE_SUBSCRIPTION);
      assert.equal(Buffer.from(answer.data.key, 'base64url').length, 1120);
      assert.equal(Buffer.from(answer.data.nonce, 'base64url').length, 12);
      assert.doesNotMatch(answer.data.key + answer.data.nonce + answer.data.ciphertext, /[=+/]/);
      assert.deepEqual(openEnvelope(kp, answer), value);
    }
  });

  it('refuses every tampered or mislabelled envelope', () => {
    const kp = clientKeyPair(SUITE_SUBSCRIPTION);
    const good = sealEnvelope(kp.publicKey, SUITE_SUBSCRIPTION, { secret: 'x' });
    const cases: [string, Record<string, unknown>][] = [
      ['bit in key (ML-KEM part)', { ...good, key: flip(good.key, 17) }],
      ['bit in key (X25519 part)', { ...good, key: flip(good.key, 1100) }],
      ['bit in nonce', { ...good, nonce: flip(good.nonce, 3) }],
      ['bit in ciphertext', { ...good, ciphertext: flip(good.ciphertext, 0) }],
      ['bit in tag', { ...good, ciphertext: flip(good.ciphertext, Buffer.from(good.ciphertext, 'base64url').length - 1) }],
      ['version 1', { ...good, version: 1 }],
      ['version "2"', { ...good, version: '2' }],
      ['other suite label', { ...good, suite: SUITE_PROXY }],
    ];
    for (const [name, data] of cases) assert.throws(() => openEnvelope(kp, { data }), Error, name);
    const proxyKp = { ...kp, suite: SUITE_PROXY };
    const sealedForProxy = sealEnvelope(kp.publicKey, SUITE_PROXY, { secret: 'x' });
    assert.deepEqual(openEnvelope(proxyKp, { data: sealedForProxy }), { secret: 'x' });
    assert.throws(() => openEnvelope(kp, { data: sealedForProxy }), /suite/);
  });

  it('reads only an unpadded base64url key of 1216 bytes', () => {
    const key = clientKeyPair(SUITE_SUBSCRIPTION).publicKey;
    const good = Buffer.from(key).toString('base64url');
    assert.equal(parseEnvelopePublicKey(good).length, 1216);
    const bad: unknown[] = [
      undefined,
      42,
      Buffer.from(key).toString('base64'), // standard alphabet with padding
      `${good}=`,
      Buffer.from(key.subarray(0, 1215)).toString('base64url'),
      Buffer.from([...key, 0]).toString('base64url'),
    ];
    for (const b of bad) assert.throws(() => parseEnvelopePublicKey(b));
  });
});

describe('entrance document', () => {
  const content = { version: 2 as const, application_id: APP_ID, gateways: ['https://127.0.0.1:9443'], files: [], revision: 7 };

  it('verifies and decrypts as the client opens it', () => {
    const signer = generateEntranceSigner();
    const key = randomBytes(32);
    const doc = sealEntranceDocument(signer, key, APP_ID, content);
    assert.equal(Buffer.from(signer.publicKeyText, 'base64').length, 32);
    assert.deepEqual(openEntrance(doc, doc.public_key, key.toString('base64')), content);
  });

  it('fails under another signer, another key or another application', () => {
    const signer = generateEntranceSigner();
    const key = randomBytes(32);
    const doc = sealEntranceDocument(signer, key, APP_ID, content);
    const other = generateEntranceSigner();
    const forged = { ...sealEntranceDocument(other, key, APP_ID, content), public_key: signer.publicKeyText };
    assert.throws(() => openEntrance(forged, signer.publicKeyText, key.toString('base64')), /签名无效/);
    assert.throws(() => openEntrance(doc, other.publicKeyText, key.toString('base64')), /公钥不匹配/);
    assert.throws(() => openEntrance(doc, doc.public_key, randomBytes(32).toString('base64')));
    const foreign = sealEntranceDocument(signer, key, 'app_Xxxxxxxxxxxxxxxxxxxxxxxx', content);
    assert.throws(() => openEntrance(foreign, foreign.public_key, key.toString('base64')));
  });
});
