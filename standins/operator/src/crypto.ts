// The operator's side of the two protected formats: hybrid envelopes (answers that carry secrets,
// sealed to the one-request X-Wing key the client sends) and entrance documents (signed with
// Ed25519, encrypted with AES-256-GCM under the entrance key that only signed-in clients get).
import {
  createCipheriv,
  createPrivateKey,
  createPublicKey,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  sign,
  type KeyObject,
} from 'node:crypto';
import { ml_kem768_x25519 } from '@noble/post-quantum/hybrid.js';

export const SUITE_ENTRANCE_KEY = 'qentra-entrance-key-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM';
export const SUITE_SUBSCRIPTION = 'qentra-subscription-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM';
export const SUITE_PROXY = 'qentra-proxy-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM';
export const ENTRANCE_SUITE = 'qentra-entrances-v2:AES-256-GCM+Ed25519';

export const XWING_PUBLIC_KEY_BYTES = 1216;
const NONCE_BYTES = 12;

export interface Envelope {
  version: 2;
  suite: string;
  key: string;
  nonce: string;
  ciphertext: string;
}

// Strict unpadded base64url, as the client sends its public key; Buffer.from(.., 'base64url')
// alone would accept padding and the standard alphabet.
export function decodeBase64Url(text: string): Buffer | null {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  return Buffer.from(text, 'base64url');
}

export function encodeBase64Url(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString('base64url');
}

export class EnvelopeKeyError extends Error {}

// Reads the request's `encryption_key`: unpadded base64url of exactly 1216 bytes.
export function parseEnvelopePublicKey(value: unknown): Uint8Array {
  if (typeof value !== 'string') throw new EnvelopeKeyError('缺少加密公钥');
  const bytes = decodeBase64Url(value);
  if (!bytes || bytes.length !== XWING_PUBLIC_KEY_BYTES) throw new EnvelopeKeyError('加密公钥无效');
  return new Uint8Array(bytes);
}

// X-Wing encapsulation to the request's key, HKDF-SHA256 (empty salt, suite as info) and
// AES-256-GCM with the suite as associated data; the envelope goes under the answer's `data`.
export function sealEnvelope(publicKey: Uint8Array, suite: string, value: unknown): Envelope {
  const { cipherText, sharedSecret } = ml_kem768_x25519.encapsulate(publicKey);
  const aesKey = Buffer.from(hkdfSync('sha256', sharedSecret, Buffer.alloc(0), Buffer.from(suite, 'utf8'), 32));
  const nonce = randomBytes(NONCE_BYTES);
  const cipher = createCipheriv('aes-256-gcm', aesKey, nonce);
  cipher.setAAD(Buffer.from(suite, 'utf8'));
  const body = Buffer.concat([cipher.update(JSON.stringify(value), 'utf8'), cipher.final(), cipher.getAuthTag()]);
  return {
    version: 2,
    suite,
    key: encodeBase64Url(cipherText),
    nonce: encodeBase64Url(nonce),
    ciphertext: encodeBase64Url(body),
  };
}

export interface EntranceContent {
  version: 2;
  application_id: string;
  gateways: string[];
  files: string[];
  revision?: number;
  updated_at?: number;
}

export interface EntranceDocument {
  version: 2;
  suite: string;
  public_key: string;
  payload: string;
  signature: string;
}

export interface EntranceSigner {
  privateKey: KeyObject;
  publicKeyText: string; // standard base64 (padded) of the 32 raw key bytes
}

export function generateEntranceSigner(): EntranceSigner {
  const { privateKey } = generateKeyPairSync('ed25519');
  return entranceSignerFrom(privateKey);
}

export function entranceSignerFromPem(pem: string): EntranceSigner {
  return entranceSignerFrom(createPrivateKey(pem));
}

function entranceSignerFrom(privateKey: KeyObject): EntranceSigner {
  const jwk = createPublicKey(privateKey).export({ format: 'jwk' });
  if (typeof jwk.x !== 'string') throw new Error('Ed25519 key without public part');
  return { privateKey, publicKeyText: Buffer.from(jwk.x, 'base64url').toString('base64') };
}

export function entranceSignerPem(signer: EntranceSigner): string {
  return signer.privateKey.export({ format: 'pem', type: 'pkcs8' }).toString();
}

// Payload = nonce, AES-256-GCM ciphertext, tag; associated data binds the suite and the
// application; the signature covers the payload bytes as sent.
export function sealEntranceDocument(
  signer: EntranceSigner,
  decryptionKey: Buffer,
  applicationId: string,
  content: EntranceContent,
): EntranceDocument {
  if (decryptionKey.length !== 32) throw new Error('entrance key must be 32 bytes');
  const nonce = randomBytes(NONCE_BYTES);
  const cipher = createCipheriv('aes-256-gcm', decryptionKey, nonce);
  cipher.setAAD(Buffer.from(`${ENTRANCE_SUITE}:${applicationId}`, 'utf8'));
  const payload = Buffer.concat([nonce, cipher.update(JSON.stringify(content), 'utf8'), cipher.final(), cipher.getAuthTag()]);
  return {
    version: 2,
    suite: ENTRANCE_SUITE,
    public_key: signer.publicKeyText,
    payload: payload.toString('base64'),
    signature: sign(null, payload, signer.privateKey).toString('base64'),
  };
}
