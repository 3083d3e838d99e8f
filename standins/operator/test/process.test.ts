import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';
import { makeRunDir, request, ROOT } from './support.js';

const START_LIMIT_MS = 30_000;
const STOP_LIMIT_MS = 30_000;

// The exit code, or the signal that ended the process.
function launch(dir: string, extra: string[] = []): { child: ChildProcess; origin: Promise<string>; exit: Promise<number | NodeJS.Signals | null> } {
  const child = spawn(process.execPath, ['--import', 'tsx', path.join(ROOT, 'src/main.ts'), '--port', '0', '--dir', dir, ...extra], {
    cwd: ROOT,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr!.resume();
  const origin = new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no origin line')), START_LIMIT_MS);
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      const m = /^listening (https:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      m ? resolve(m[1]!) : reject(new Error(`unexpected line ${line}`));
    });
  });
  const exit = new Promise<number | NodeJS.Signals | null>((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return { child, origin, exit };
}

async function withLimit<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  try {
    return await Promise.race([p, new Promise<T>((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

function portClosed(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(false);
    });
    s.once('error', () => resolve(true));
  });
}

describe('the stand-in process', () => {
  for (const how of ['SIGTERM', 'SIGINT', 'admin shutdown'] as const) {
    it(`prints its origin, answers, and stops cleanly on ${how}`, async () => {
      const { dir, cleanup } = makeRunDir();
      const run = launch(dir);
      try {
        const origin = await run.origin;
        const ca = readFileSync(path.join(dir, 'ca.crt'));
        const health = await request(ca, `${origin}/api/client/network-health`, 'GET', { 'X-Qentra-Platform': 'windows' });
        assert.equal(health.status, 200);
        assert.match(readFileSync(path.join(dir, 'entrance-public-key.txt'), 'utf8'), /^[A-Za-z0-9+/]{43}=\n$/);
        if (how === 'admin shutdown') {
          const token = readFileSync(path.join(dir, 'admin-token'), 'utf8').trim();
          await request(ca, `${origin}/__admin/shutdown`, 'POST', { 'X-Admin-Token': token });
        } else {
          run.child.kill(how);
        }
        assert.equal(await withLimit(run.exit, STOP_LIMIT_MS, 'stopping'), 0);
        assert.ok(await portClosed(Number(new URL(origin).port)));
      } finally {
        run.child.kill('SIGKILL');
        cleanup();
      }
    });
  }

  it('keeps its entrance signing key across restarts in the same directory', async () => {
    const { dir, cleanup } = makeRunDir();
    try {
      const keys: string[] = [];
      for (let i = 0; i < 2; i++) {
        const run = launch(dir);
        await run.origin;
        keys.push(readFileSync(path.join(dir, 'entrance-public-key.txt'), 'utf8'));
        run.child.kill('SIGTERM');
        assert.equal(await withLimit(run.exit, STOP_LIMIT_MS, 'stopping'), 0);
      }
      assert.equal(keys[0], keys[1]);
    } finally {
      cleanup();
    }
  });

  it('announces the release its command line sets from the start', async () => {
    const { dir, cleanup } = makeRunDir();
    const release = { signature: 'installer.exe', package: 'installer.exe', host: 'downloads.lanfan.test' };
    const run = launch(dir, ['--release', JSON.stringify(release)]);
    try {
      const origin = await run.origin;
      const ca = readFileSync(path.join(dir, 'ca.crt'));
      const answer = await request(ca, `${origin}/api/client/updates/windows/x86_64/3.0.3`, 'GET', { 'X-Qentra-Platform': 'windows' });
      assert.equal(answer.status, 200);
      const url = (answer.json as { platforms: Record<string, { url: string }> }).platforms['windows-x86_64']!.url;
      assert.equal(url, `https://downloads.lanfan.test:${new URL(origin).port}/api/client/update-packages/installer.exe`);
    } finally {
      run.child.kill('SIGKILL');
      cleanup();
    }
  });

  // Each of these command lines ends the stand-in with exit code 1 before it listens.
  for (const [what, args] of [
    ['a release that is not JSON', ['--port', '0', '--release', '{']],
    ['a release it cannot announce', ['--port', '0', '--release', JSON.stringify({ package: '../installer.exe' })]],
    ['a non-loopback address', ['--host', '0.0.0.0']],
  ] as const) {
    it(`refuses ${what}`, async () => {
      const { dir, cleanup } = makeRunDir();
      try {
        const child = spawn(process.execPath, ['--import', 'tsx', path.join(ROOT, 'src/main.ts'), '--dir', dir, ...args], { cwd: ROOT, stdio: 'ignore' });
        const code = await withLimit(new Promise<number | null>((r) => child.once('exit', r)), START_LIMIT_MS, 'refusing');
        assert.equal(code, 1);
      } finally {
        cleanup();
      }
    });
  }
});
