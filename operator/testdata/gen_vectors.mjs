// Remakes pq_vectors.json: ML-KEM-768 and X-Wing answers, and sealed envelopes, computed by an
// independent implementation so the C++ code is checked against something other than itself.
//
// Run it from a scratch folder outside the source tree (the tests never need Node); Node resolves
// the packages beside the script, so copy it there first:
//   mkdir -p /tmp/pqvec && cd /tmp/pqvec && npm init -y &&
//   npm install @noble/post-quantum @noble/ciphers @noble/hashes &&
//   cp SRC/operator/testdata/gen_vectors.mjs . && node gen_vectors.mjs > SRC/operator/testdata/pq_vectors.json
//
// Every "random" input comes from SHAKE256 over a fixed label, so the output is reproducible.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_kem768_x25519 } from '@noble/post-quantum/hybrid.js';
import { gcm } from '@noble/ciphers/aes.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { shake256 } from '@noble/hashes/sha3.js';
import { readFileSync } from 'node:fs';

const nobleVersion = JSON.parse(
  readFileSync(new URL('./node_modules/@noble/post-quantum/package.json', import.meta.url))).version;

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const b64url = (b) => Buffer.from(b).toString('base64url');  // no padding
const fixed = (label, n) => shake256(enc.encode('corvane-pq-vectors/' + label), { dkLen: n });

function flipBit(bytes, bit) {
  const out = Uint8Array.from(bytes);
  out[bit >> 3] ^= 1 << (bit & 7);
  return out;
}

// Bits flipped in the tampered ciphertexts: the u part, the v part, the last byte.
const ML_KEM_FLIPS = [0, 8 * 600 + 3, 8 * 1087 + 7];

const mlKem = [];
for (let i = 0; i < ML_KEM_FLIPS.length + 2; i++) {
  const seed = fixed(`ml-kem/${i}/seed`, 64);
  const m = fixed(`ml-kem/${i}/m`, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const decapsulated = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(decapsulated) !== hex(sharedSecret)) throw new Error('ml-kem round trip failed');
  const bit = ML_KEM_FLIPS[i % ML_KEM_FLIPS.length];
  const tampered = flipBit(cipherText, bit);
  mlKem.push({
    d: hex(seed.subarray(0, 32)),
    z: hex(seed.subarray(32)),
    ek: hex(publicKey),
    dk: hex(secretKey),
    m: hex(m),
    ct: hex(cipherText),
    ss: hex(sharedSecret),
    tampered_ct: hex(tampered),
    rejected_ss: hex(ml_kem768.decapsulate(tampered, secretKey)),
  });
}

// Bits flipped in X-Wing ciphertexts: inside the ML-KEM part, and inside the X25519 part.
const XWING_FLIPS = [8 * 17 + 1, 8 * 1100 + 2];

const xwing = [];
for (let i = 0; i < 4; i++) {
  const seed = fixed(`xwing/${i}/seed`, 32);
  const eseed = fixed(`xwing/${i}/eseed`, 64);
  const { publicKey, secretKey } = ml_kem768_x25519.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768_x25519.encapsulate(publicKey, eseed);
  const decapsulated = ml_kem768_x25519.decapsulate(cipherText, secretKey);
  if (hex(decapsulated) !== hex(sharedSecret)) throw new Error('x-wing round trip failed');
  const tampered = flipBit(cipherText, XWING_FLIPS[i % XWING_FLIPS.length]);
  xwing.push({
    seed: hex(seed),
    pk: hex(publicKey),
    eseed: hex(eseed),
    ct: hex(cipherText),
    ss: hex(sharedSecret),
    tampered_ct: hex(tampered),
    tampered_ss: hex(ml_kem768_x25519.decapsulate(tampered, secretKey)),
  });
}

const SUITES = [
  'qentra-entrance-key-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM',
  'qentra-subscription-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM',
  'qentra-proxy-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM',
];

// Plaintexts of varied shape and size; the sender may put any JSON value in an envelope.
function plaintextFor(i) {
  const r = fixed(`envelope/${i}/plain`, 64);
  switch (i % 7) {
    case 0: return { key: hex(r.subarray(0, 32)) };
    case 1: return { nodes: Array.from({ length: 1 + (r[0] % 20) }, (_, k) => ({
      id: String(1000 + k), name: `节点 ${k} 🚀`, server: `h${k}.example.test`, port: 443 + k,
      password: b64url(r.subarray(k % 32, (k % 32) + 16)) })) };
    case 2: return [1, -2, 3.5, true, false, null, 'tab\there', { nested: { deeper: [] } }];
    case 3: return 'a bare string with "quotes" and \\ backslashes';
    case 4: return {};
    case 5: return { blob: 'x'.repeat(2000 + r[1] * 40), n: Number.MAX_SAFE_INTEGER };
    default: return { proxies: [{ type: 'socks5', host: '127.0.0.1', port: r[2] * 200 }] };
  }
}

const envelopes = [];
for (let i = 0; i < 50; i++) {
  const suite = SUITES[i % SUITES.length];
  const seed = fixed(`envelope/${i}/seed`, 32);
  const { publicKey } = ml_kem768_x25519.keygen(seed);
  const eseed = fixed(`envelope/${i}/eseed`, 64);
  const { cipherText, sharedSecret } = ml_kem768_x25519.encapsulate(publicKey, eseed);
  const aesKey = hkdf(sha256, sharedSecret, new Uint8Array(0), enc.encode(suite), 32);
  const nonce = fixed(`envelope/${i}/nonce`, 12);
  const plaintext = JSON.stringify(plaintextFor(i));
  const sealed = gcm(aesKey, nonce, enc.encode(suite)).encrypt(enc.encode(plaintext));
  envelopes.push({
    seed: hex(seed),
    plaintext,
    data: { version: 2, suite, key: b64url(cipherText), nonce: b64url(nonce), ciphertext: b64url(sealed) },
  });
}

process.stdout.write(JSON.stringify({
  generator: `@noble/post-quantum ${nobleVersion}`,
  ml_kem768: mlKem,
  xwing,
  envelopes,
}, null, 1) + '\n');
