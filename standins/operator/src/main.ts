// Starts the operator stand-in: `tsx src/main.ts [--port N] [--dir DIR] [--host ADDR]
// [--release JSON] [--until-stdin-closes]`.
// --release sets what the release check announces from the start, in the form `POST
// /__admin/release` takes (`null`: no release).
// Prints one line `listening https://HOST:PORT` on stdout once it accepts connections, logs
// to stderr, and stops cleanly on SIGINT, SIGTERM or POST /__admin/shutdown. With
// --until-stdin-closes it also stops when its standard input ends: a parent that holds the
// other end of that pipe takes the stand-in with it however it ends, a kill -9 included.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { parseReleaseSetting } from './releases.js';
import { DEFAULT_DEMO, DEFAULT_TRIAL, startOperator } from './server.js';

const LOOPBACK = new Set(['127.0.0.1', '::1']);
const ORPHAN_CLOSE_LIMIT_MS = 2_000;
// The source tree's run/ folder, which git ignores; make-ca.sh writes there by default too.
const DEFAULT_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../run/operator-ca');

function parseJson(text: string, option: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`${option} must be JSON`);
  }
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      dir: { type: 'string', default: DEFAULT_DIR },
      'application-id': { type: 'string' },
      'admin-token': { type: 'string' },
      'demo-password': { type: 'string', default: DEFAULT_DEMO.password },
      'trial-password': { type: 'string', default: DEFAULT_TRIAL.password },
      release: { type: 'string' },
      'until-stdin-closes': { type: 'boolean', default: false },
    },
    strict: true,
  });
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`invalid --port ${values.port}`);
  if (!LOOPBACK.has(values.host!)) throw new Error('--host must be a loopback address (127.0.0.1 or ::1)');
  const dir = path.resolve(values.dir!);
  const release = values.release === undefined ? undefined : parseReleaseSetting(parseJson(values.release, '--release'));
  const running = await startOperator({
    dir,
    host: values.host,
    port,
    applicationId: values['application-id'],
    adminToken: values['admin-token'] ?? process.env.OPERATOR_ADMIN_TOKEN,
    demo: { email: DEFAULT_DEMO.email, password: values['demo-password']! },
    trial: { email: DEFAULT_TRIAL.email, password: values['trial-password']! },
    log: (line) => process.stderr.write(`operator: ${line}\n`),
    release,
  });
  process.stderr.write(
    `operator: entrance public key ${running.entrancePublicKey} (also in ${path.join(dir, 'entrance-public-key.txt')})\n` +
      `operator: admin token in ${path.join(dir, 'admin-token')}\n` +
      `operator: line proxies http 127.0.0.1:${running.lineProxies.httpPort}, socks5 127.0.0.1:${running.lineProxies.socksPort}\n`,
  );
  // The handlers go in before the origin line: a parent may signal as soon as it reads it, and a
  // signal with no handler yet would end the process without closing.
  const stop = () => void running.close();
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  process.stdout.write(`listening ${running.origin}\n`);
  if (values['until-stdin-closes']) {
    // Nobody is left to ask for anything: close, and do not wait on a client that holds a
    // connection open.
    const orphaned = () => {
      stop();
      setTimeout(() => process.exit(0), ORPHAN_CLOSE_LIMIT_MS).unref();
    };
    process.stdin.once('end', orphaned);
    process.stdin.once('error', orphaned);
    process.stdin.resume();
  }
  await running.closed;
  if (values['until-stdin-closes']) process.stdin.destroy();
  process.stderr.write('operator: stopped\n');
}

main().catch((e) => {
  process.stderr.write(`operator: ${(e as Error).message}\n`);
  process.exit(1);
});
