// Test helpers: a temporary certificate authority, a running stand-in, HTTPS calls that trust
// only that authority, and the client's own way of opening envelopes and entrance documents.
import { execFileSync } from 'node:child_process';
import { createDecipheriv, createPublicKey, hkdfSync, verify } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { startOperator, type RunningOperator } from '../src/server.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const APP_ID = 'app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez';
export const ADMIN_TOKEN = 'test-admin-token-0123456789';

export function makeRunDir(): { dir: string; cleanup: () => void } {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'operator-standin-'));
  execFileSync(path.join(ROOT, 'scripts/make-ca.sh'), [dir], { stdio: 'ignore' });
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

export interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
  json: any;
}

export interface Stand {
  op: RunningOperator;
  dir: string;
  call(method: string, pathAndQuery: string, opts?: { token?: string; json?: unknown; body?: Buffer; headers?: Record<string, string>; platform?: boolean; origin?: string }): Promise<Answer>;
  admin(method: string, route: string, json?: unknown): Promise<any>;
  stop(): Promise<void>;
}

export function request(ca: Buffer, url: string, method: string, headers: Record<string, string>, body?: Buffer): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        let json: unknown;
        try {
          json = JSON.parse(buf.toString('utf8'));
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode ?? 0, headers: res.headers, body: buf, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

export async function startStand(): Promise<Stand> {
  const { dir, cleanup } = makeRunDir();
  const op = await startOperator({ dir, adminToken: ADMIN_TOKEN });
  const ca = readFileSync(path.join(dir, 'ca.crt'));
  const call: Stand['call'] = (method, pathAndQuery, opts = {}) => {
    const headers: Record<string, string> = { ...(opts.headers ?? {}) };
    if (opts.platform !== false) headers['X-Qentra-Platform'] = 'windows';
    if (opts.token) headers.Authorization = `Bearer ${opts.token}`;
    let body = opts.body;
    if (opts.json !== undefined) {
      body = Buffer.from(JSON.stringify(opts.json));
      headers['Content-Type'] = 'application/json';
    }
    return request(ca, `${opts.origin ?? op.origin}${pathAndQuery}`, method, headers, body);
  };
  const admin: Stand['admin'] = async (method, route, json) => {
    const headers: Record<string, string> = { 'X-Admin-Token': ADMIN_TOKEN };
    let body: Buffer | undefined;
    if (json !== undefined) {
      body = Buffer.from(JSON.stringify(json));
      headers['Content-Type'] = 'application/json';
    }
    const a = await request(ca, `${op.origin}/__admin${route}`, method, headers, body);
    if (a.status !== 200) throw new Error(`admin ${route}: ${a.status} ${a.body.toString()}`);
    return a.json;
  };
  return {
    op,
    dir,
    call,
    admin,
    stop: async () => {
      await op.close();
      cleanup();
    },
  };
}

export async function signIn(stand: Stand, email = 'demo@lanfan.example', password = 'LanfanDemo2026'): Promise<string> {
  const a = await stand.call('POST', '/api/client/passport/login', { json: { email, password } });
  if (a.status !== 200) throw new Error(`login failed: ${a.status} ${a.body}`);
  return a.json.data.access_token;
}

// ---- the client's side of the hybrid envelope -------------------------------------------

export interface ClientKeyPair {
  publicKey: Uint8Array; // ML-KEM-768 encapsulation key, then the X25519 public key
  publicKeyText: string;
  decapsulationKey: Uint8Array;
  x25519Secret: Uint8Array;
  suite: string;
}

export function clientKeyPair(suite: string): ClientKeyPair {
  const kem = ml_kem768.keygen();
  const x25519Secret = x25519.utils.randomSecretKey();
  const publicKey = new Uint8Array([...kem.publicKey, ...x25519.getPublicKey(x25519Secret)]);
  return { publicKey, publicKeyText: Buffer.from(publicKey).toString('base64url'), decapsulationKey: kem.secretKey, x25519Secret, suite };
}

const XWING_LABEL = Buffer.from([0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c]);

function strictB64Url(value: unknown): Buffer {
  if (typeof value !== 'string' || !/^[A-Za-z0-9_-]*$/.test(value) || value.length % 4 === 1) throw new Error('bad base64url');
  return Buffer.from(value, 'base64url');
}

// Steps 1 to 10 of opening an envelope, each failure an exception.
export function openEnvelope(kp: ClientKeyPair, answer: any): unknown {
  const data = answer?.data;
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('no data');
  if (data.version !== 2 || !Number.isInteger(data.version)) throw new Error('version');
  if (data.suite !== kp.suite) throw new Error('suite');
  const key = strictB64Url(data.key);
  if (key.length !== 1120) throw new Error('key length');
  const ssM = ml_kem768.decapsulate(key.subarray(0, 1088), kp.decapsulationKey);
  const ctX = key.subarray(1088);
  const ssX = x25519.getSharedSecret(kp.x25519Secret, ctX);
  const pkX = kp.publicKey.subarray(1184);
  const shared = sha3_256(new Uint8Array([...ssM, ...ssX, ...ctX, ...pkX, ...XWING_LABEL]));
  const aesKey = Buffer.from(hkdfSync('sha256', shared, Buffer.alloc(0), Buffer.from(kp.suite), 32));
  const nonce = strictB64Url(data.nonce);
  if (nonce.length !== 12) throw new Error('nonce length');
  const sealed = strictB64Url(data.ciphertext);
  const decipher = createDecipheriv('aes-256-gcm', aesKey, nonce);
  decipher.setAAD(Buffer.from(kp.suite));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return JSON.parse(plain.toString('utf8'));
}

// ---- the client's side of the entrance document -----------------------------------------

export function openEntrance(doc: any, expectedKey: string, decryptionKeyB64: string): any {
  if (doc.public_key !== expectedKey) throw new Error('入口文件公钥不匹配');
  const payload = Buffer.from(doc.payload, 'base64');
  const raw = Buffer.from(expectedKey, 'base64');
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]);
  const pub = createPublicKey({ key: spki, format: 'der', type: 'spki' });
  if (!verify(null, payload, pub, Buffer.from(doc.signature, 'base64'))) throw new Error('入口文件签名无效');
  if (doc.version !== 2 || doc.suite !== 'qentra-entrances-v2:AES-256-GCM+Ed25519' || payload.length < 28) throw new Error('format');
  const key = Buffer.from(decryptionKeyB64, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, payload.subarray(0, 12));
  decipher.setAAD(Buffer.from(`qentra-entrances-v2:AES-256-GCM+Ed25519:${APP_ID}`));
  decipher.setAuthTag(payload.subarray(payload.length - 16));
  return JSON.parse(Buffer.concat([decipher.update(payload.subarray(12, payload.length - 16)), decipher.final()]).toString('utf8'));
}
