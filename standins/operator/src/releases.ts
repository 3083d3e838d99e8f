// The client release endpoint: the newest release for the asking client, signed with the test
// key of the update fixtures (scripts/make-update-fixtures.sh, run by scripts/setup).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

// Which release the endpoint announces; `signature` names a fixture (signed, legacy, vprefixed,
// other, current, unversioned, build) or is '' for an unsigned release.
export interface ReleaseSetting {
  version: string;
  signature: string;
  force: boolean;
  notes: string;
}

export const DEFAULT_RELEASE: ReleaseSetting = { version: '3.0.4', signature: 'signed', force: false, notes: '修复已知问题，提升连接稳定性。' };
export const RELEASE_DOWNLOAD_URL = 'https://downloads.lanfan.example/corvane_3.0.4_x64-setup.exe';
const SIGNATURES = new Set(['signed', 'legacy', 'vprefixed', 'other', 'current', 'unversioned', 'build']);

// The packages the stand-in serves under /api/client/update-packages/: the release URL's package,
// a mirror of it, a mirror that stalls after its first bytes, and the installer packages.
const PACKAGES: Record<string, { file: string; stallAfter?: number }> = {
  'package.bin': { file: 'package.bin' },
  'mirror/package.bin': { file: 'package.bin' },
  'stall/package.bin': { file: 'package.bin', stallAfter: 1000 },
  'installer.exe': { file: 'installer.exe' },
  'traversal.zip': { file: 'traversal.zip' },
};

export class ReleaseFixtures {
  constructor(private readonly dir: string) {}

  // A package by its route name: its bytes and, for the stalling mirror, how many of them are
  // sent before the connection falls silent; undefined for an unknown name or a missing file.
  package(name: string): { bytes: Buffer; stallAfter?: number } | undefined {
    const entry = Object.hasOwn(PACKAGES, name) ? PACKAGES[name] : undefined;
    if (!entry || !existsSync(path.join(this.dir, entry.file))) return undefined;
    return { bytes: readFileSync(path.join(this.dir, entry.file)), stallAfter: entry.stallAfter };
  }

  available(): boolean {
    return existsSync(path.join(this.dir, 'signed.minisig'));
  }

  // The release document's `signature`: the signature file in standard base64.
  signature(name: string): string {
    if (name === '') return '';
    if (!SIGNATURES.has(name)) throw new Error(`no signature fixture ${name}`);
    return readFileSync(path.join(this.dir, `${name}.minisig`)).toString('base64');
  }
}

export function parseReleaseSetting(value: unknown): ReleaseSetting | null {
  if (value === null) return null;
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error('release must be an object or null');
  const v = value as Record<string, unknown>;
  const setting = { ...DEFAULT_RELEASE };
  if (v.version !== undefined) {
    if (typeof v.version !== 'string' || v.version === '') throw new Error('version must be a text');
    setting.version = v.version;
  }
  if (v.signature !== undefined) {
    if (typeof v.signature !== 'string' || (v.signature !== '' && !SIGNATURES.has(v.signature))) {
      throw new Error(`signature must be '' or one of ${[...SIGNATURES].join(', ')}`);
    }
    setting.signature = v.signature;
  }
  if (v.force !== undefined) {
    if (typeof v.force !== 'boolean') throw new Error('force must be a boolean');
    setting.force = v.force;
  }
  if (v.notes !== undefined) {
    if (typeof v.notes !== 'string') throw new Error('notes must be a text');
    setting.notes = v.notes;
  }
  return setting;
}

// The answer to GET /api/client/updates/<target>/<arch>/<current version>: 204 when there is no
// release for this client (none set, the same version, or no fixtures made), else the document.
export function releaseAnswer(
  setting: ReleaseSetting | null,
  current: string,
  fixtures: ReleaseFixtures,
): { status: 200; body: unknown } | { status: 204 } {
  if (setting === null || setting.version === current || !fixtures.available()) return { status: 204 };
  return {
    status: 200,
    body: {
      version: setting.version,
      notes: setting.notes,
      pub_date: '2026-12-01T08:00:00Z',
      force_update: setting.force,
      platforms: { 'windows-x86_64': { url: RELEASE_DOWNLOAD_URL, signature: fixtures.signature(setting.signature) } },
    },
  };
}
