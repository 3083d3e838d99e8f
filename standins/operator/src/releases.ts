// The client release endpoint: the newest release for the asking client, signed with the test
// key of the update fixtures (scripts/make-update-fixtures.sh, run by scripts/setup).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

// Which release the endpoint announces; `signature` names a fixture (signed, legacy, vprefixed,
// other, current, unversioned, build, or installer.exe / traversal.zip for those packages) or is
// '' for an unsigned release. With `package` (a route name of PACKAGES) the download URL is the
// stand-in's own route for it, on `host` (default: the stand-in's own host) at the stand-in's port;
// without, it is a fixed address no client reaches.
export interface ReleaseSetting {
  version: string;
  signature: string;
  force: boolean;
  notes: string;
  package: string | null;
  host: string | null;
}

export const DEFAULT_RELEASE: ReleaseSetting = {
  version: '3.0.4',
  signature: 'signed',
  force: false,
  notes: '修复已知问题，提升连接稳定性。',
  package: null,
  host: null,
};
export const RELEASE_DOWNLOAD_URL = 'https://downloads.lanfan.example/corvane_3.0.4_x64-setup.exe';
const SIGNATURES = new Set(['signed', 'legacy', 'vprefixed', 'other', 'current', 'unversioned', 'build', 'installer.exe', 'traversal.zip']);
// A host name as a URL carries it: letters, digits, dots and hyphens.
const HOST_NAME = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$/;

// The packages the stand-in serves under /api/client/update-packages/: the release URL's package,
// a mirror of it, a mirror that stalls after its first bytes, the installer packages, and the
// installer sent in `paced` parts, PACE_MS apart, so a download of it passes through its middle.
const PACKAGES: Record<string, { file: string; stallAfter?: number; paced?: number }> = {
  'package.bin': { file: 'package.bin' },
  'mirror/package.bin': { file: 'package.bin' },
  'stall/package.bin': { file: 'package.bin', stallAfter: 1000 },
  'installer.exe': { file: 'installer.exe' },
  'paced/installer.exe': { file: 'installer.exe', paced: 5 },
  'traversal.zip': { file: 'traversal.zip' },
};
export const PACE_MS = 600;

export class ReleaseFixtures {
  constructor(private readonly dir: string) {}

  // A package by its route name: its bytes and, for the stalling mirror, how many of them are
  // sent before the connection falls silent; undefined for an unknown name or a missing file.
  package(name: string): { bytes: Buffer; stallAfter?: number; paced?: number } | undefined {
    const entry = Object.hasOwn(PACKAGES, name) ? PACKAGES[name] : undefined;
    if (!entry || !existsSync(path.join(this.dir, entry.file))) return undefined;
    return { bytes: readFileSync(path.join(this.dir, entry.file)), stallAfter: entry.stallAfter, paced: entry.paced };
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
  if (v.package !== undefined && v.package !== null) {
    if (typeof v.package !== 'string' || !Object.hasOwn(PACKAGES, v.package)) {
      throw new Error(`package must be null or one of ${Object.keys(PACKAGES).join(', ')}`);
    }
    setting.package = v.package;
  }
  if (v.host !== undefined && v.host !== null) {
    if (typeof v.host !== 'string' || !HOST_NAME.test(v.host)) throw new Error('host must be null or a host name');
    setting.host = v.host;
  }
  return setting;
}

// The answer to GET /api/client/updates/<target>/<arch>/<current version>: 204 when there is no
// release for this client (none set, the same version, or no fixtures made), else the document.
// `origin`: the stand-in's own, where its package routes are.
export function releaseAnswer(
  setting: ReleaseSetting | null,
  current: string,
  fixtures: ReleaseFixtures,
  origin: string,
): { status: 200; body: unknown } | { status: 204 } {
  if (setting === null || setting.version === current || !fixtures.available()) return { status: 204 };
  return {
    status: 200,
    body: {
      version: setting.version,
      notes: setting.notes,
      pub_date: '2026-12-01T08:00:00Z',
      force_update: setting.force,
      platforms: { 'windows-x86_64': { url: downloadUrl(setting, origin), signature: fixtures.signature(setting.signature) } },
    },
  };
}

function downloadUrl(setting: ReleaseSetting, origin: string): string {
  if (setting.package === null) return RELEASE_DOWNLOAD_URL;
  const url = new URL(`/api/client/update-packages/${setting.package}`, origin);
  if (setting.host !== null) url.hostname = setting.host;
  return url.toString();
}
