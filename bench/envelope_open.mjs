// Opens one hybrid envelope again and again with the JS libraries the operator stand-in uses
// (@noble/post-quantum for ML-KEM-768, @noble/curves for X25519, @noble/hashes for SHA3-256,
// node:crypto for HKDF-SHA256 and AES-256-GCM), taking the same steps as the client: check version
// and suite, decode the members, decapsulate X-Wing with the key pair expanded once (as the client
// keeps it), derive the key, decrypt and parse the plaintext.
//
//   node bench/envelope_open.mjs <case.json> <node_modules dir> <batches> <per batch>
//
// The case file holds {seed (hex), answer}; prints the best batch's time per open in microseconds.
import { readFileSync } from 'node:fs';
import { createDecipheriv, hkdfSync } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [casePath, modules, batches, perBatch] = process.argv.slice(2);
const load = (module) => import(pathToFileURL(join(modules, module)).href);
const { ml_kem768 } = await load('@noble/post-quantum/ml-kem.js');
const { x25519 } = await load('@noble/curves/ed25519.js');
const { sha3_256, shake256 } = await load('@noble/hashes/sha3.js');
const testCase = JSON.parse(readFileSync(casePath, 'utf8'));
const suite = testCase.answer.data.suite;

// The X-Wing key pair of the seed: SHAKE256(seed, 96) gives the ML-KEM seeds d and z, then the
// X25519 private key.
const expanded = shake256(Buffer.from(testCase.seed, 'hex'), { dkLen: 96 });
const kem = ml_kem768.keygen(expanded.subarray(0, 64));
const xPrivate = expanded.slice(64, 96);
const xPublic = x25519.getPublicKey(xPrivate);
const LABEL = Buffer.from([0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c]);

function decapsulate(ciphertext) {
  const ctM = ciphertext.subarray(0, 1088);
  const ctX = ciphertext.subarray(1088);
  const ssM = ml_kem768.decapsulate(ctM, kem.secretKey);
  const ssX = x25519.getSharedSecret(xPrivate, ctX);
  return sha3_256(Buffer.concat([ssM, ssX, ctX, xPublic, LABEL]));
}

function decoded(text, size) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new Error('member');
  const bytes = Buffer.from(text, 'base64url');
  if (size !== 0 && bytes.length !== size) throw new Error('length');
  return bytes;
}

function open(answer) {
  const data = answer.data;
  if (!data || typeof data !== 'object' || data.version !== 2 || data.suite !== suite) throw new Error('envelope');
  const key = decoded(data.key, 1120);
  const nonce = decoded(data.nonce, 12);
  const sealed = decoded(data.ciphertext, 0);
  const shared = decapsulate(key);
  const aesKey = Buffer.from(hkdfSync('sha256', shared, Buffer.alloc(0), Buffer.from(suite, 'utf8'), 32));
  const decipher = createDecipheriv('aes-256-gcm', aesKey, nonce);
  decipher.setAAD(Buffer.from(suite, 'utf8'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return JSON.parse(plain.toString('utf8'));
}

let best = Infinity;
let sink = 0;
for (let b = 0; b < Number(batches); ++b) {
  const started = process.hrtime.bigint();
  for (let i = 0; i < Number(perBatch); ++i) sink += open(testCase.answer).revision;
  const perOpen = Number(process.hrtime.bigint() - started) / 1000 / Number(perBatch);
  best = Math.min(best, perOpen);
}
if (sink === 0) throw new Error('nothing opened');
console.log(best.toFixed(3));
