// The far ends of the account's http and socks5 lines: an HTTP CONNECT proxy and a SOCKS5 proxy
// on loopback, both asking for the account's line credentials. They only reach loopback
// destinations: the stand-in never carries traffic off the machine.
import net from 'node:net';

export type CheckCredentials = (username: string, password: string) => boolean;

export interface LineProxies {
  httpPort: number;
  socksPort: number;
  close(): Promise<void>;
}

const HEADER_LIMIT_BYTES = 16 * 1024;
const HANDSHAKE_TIMEOUT_MS = 10_000;

export function isLoopbackDestination(host: string): boolean {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (h === 'localhost' || h === '::1') return true;
  if (net.isIPv4(h)) return h.startsWith('127.');
  return false;
}

function relay(client: net.Socket, host: string, port: number, onConnected: () => void, onFailed: () => void, head?: Buffer) {
  let connected = false;
  const upstream = net.connect({ host: host.replace(/^\[|\]$/g, ''), port });
  upstream.setTimeout(HANDSHAKE_TIMEOUT_MS, () => upstream.destroy(new Error('connect timeout')));
  upstream.once('connect', () => {
    connected = true;
    upstream.setTimeout(0);
    onConnected();
    if (head && head.length) upstream.write(head);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  upstream.once('error', () => {
    if (!connected) onFailed();
  });
  upstream.once('close', () => {
    if (connected) client.destroy();
  });
  client.once('close', () => upstream.destroy());
  client.once('error', () => upstream.destroy());
}

function handleHttp(socket: net.Socket, check: CheckCredentials) {
  let buffered = Buffer.alloc(0);
  socket.setTimeout(HANDSHAKE_TIMEOUT_MS, () => socket.destroy());
  const onData = (chunk: Buffer) => {
    buffered = Buffer.concat([buffered, chunk]);
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0) {
      if (buffered.length > HEADER_LIMIT_BYTES) socket.end('HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n');
      return;
    }
    socket.off('data', onData);
    socket.setTimeout(0);
    const head = buffered.subarray(0, end).toString('latin1').split('\r\n');
    const rest = buffered.subarray(end + 4);
    const [method, target] = (head[0] ?? '').split(' ');
    const auth = head.find((l) => /^proxy-authorization:/i.test(l))?.split(':').slice(1).join(':').trim() ?? '';
    const m = /^Basic\s+(.+)$/i.exec(auth);
    const decoded = m ? Buffer.from(m[1]!, 'base64').toString('utf8') : '';
    const colon = decoded.indexOf(':');
    if (colon < 0 || !check(decoded.slice(0, colon), decoded.slice(colon + 1))) {
      socket.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="lanfan"\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (method !== 'CONNECT' || !target) {
      socket.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const sep = target.lastIndexOf(':');
    const host = target.slice(0, sep);
    const port = Number(target.slice(sep + 1));
    if (sep <= 0 || !Number.isInteger(port) || port < 1 || port > 65535) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (!isLoopbackDestination(host)) {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    relay(
      socket,
      host,
      port,
      () => socket.write('HTTP/1.1 200 Connection Established\r\n\r\n'),
      () => socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n'),
      rest,
    );
  };
  socket.on('data', onData);
  socket.on('error', () => socket.destroy());
}

// SOCKS5 (RFC 1928) with user name and password (RFC 1929), CONNECT only.
function handleSocks(socket: net.Socket, check: CheckCredentials) {
  let buf = Buffer.alloc(0);
  let stage: 'greeting' | 'auth' | 'request' = 'greeting';
  socket.setTimeout(HANDSHAKE_TIMEOUT_MS, () => socket.destroy());
  const fail = (reply: number) => socket.end(Buffer.from([5, reply, 0, 1, 0, 0, 0, 0, 0, 0]));
  const onData = (chunk: Buffer) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (stage === 'greeting') {
        if (buf.length < 2) return;
        const n = buf[1]!;
        if (buf[0] !== 5) return void socket.destroy();
        if (buf.length < 2 + n) return;
        const methods = buf.subarray(2, 2 + n);
        buf = buf.subarray(2 + n);
        if (!methods.includes(2)) return void socket.end(Buffer.from([5, 0xff]));
        socket.write(Buffer.from([5, 2]));
        stage = 'auth';
      } else if (stage === 'auth') {
        if (buf.length < 2) return;
        const ulen = buf[1]!;
        if (buf.length < 3 + ulen) return;
        const plen = buf[2 + ulen]!;
        if (buf.length < 3 + ulen + plen) return;
        const user = buf.subarray(2, 2 + ulen).toString('utf8');
        const pass = buf.subarray(3 + ulen, 3 + ulen + plen).toString('utf8');
        buf = buf.subarray(3 + ulen + plen);
        if (!check(user, pass)) return void socket.end(Buffer.from([1, 1]));
        socket.write(Buffer.from([1, 0]));
        stage = 'request';
      } else {
        if (buf.length < 5) return;
        const [ver, cmd, , atyp] = buf;
        if (ver !== 5) return void socket.destroy();
        let host: string;
        let offset: number;
        if (atyp === 1) {
          if (buf.length < 10) return;
          host = Array.from(buf.subarray(4, 8)).join('.');
          offset = 8;
        } else if (atyp === 3) {
          const len = buf[4]!;
          if (buf.length < 7 + len) return;
          host = buf.subarray(5, 5 + len).toString('utf8');
          offset = 5 + len;
        } else if (atyp === 4) {
          if (buf.length < 22) return;
          const parts: string[] = [];
          for (let i = 0; i < 8; i++) parts.push(buf.readUInt16BE(4 + i * 2).toString(16));
          host = /^(0:){7}1$/.test(parts.join(':')) ? '::1' : parts.join(':');
          offset = 20;
        } else {
          return fail(8);
        }
        const port = buf.readUInt16BE(offset);
        const rest = buf.subarray(offset + 2);
        socket.off('data', onData);
        socket.setTimeout(0);
        if (cmd !== 1) return fail(7);
        if (!isLoopbackDestination(host)) return fail(2);
        relay(
          socket,
          host,
          port,
          () => socket.write(Buffer.from([5, 0, 0, 1, 127, 0, 0, 1, 0, 0])),
          () => fail(5),
          rest,
        );
        return;
      }
    }
  };
  socket.on('data', onData);
  socket.on('error', () => socket.destroy());
}

function listen(server: net.Server, host: string): Promise<number> {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      server.off('error', reject);
      resolve((server.address() as net.AddressInfo).port);
    });
  });
}

export async function startLineProxies(host: string, check: CheckCredentials): Promise<LineProxies> {
  const sockets = new Set<net.Socket>();
  const track = (s: net.Socket) => {
    sockets.add(s);
    s.once('close', () => sockets.delete(s));
  };
  const http = net.createServer((s) => {
    track(s);
    handleHttp(s, check);
  });
  const socks = net.createServer((s) => {
    track(s);
    handleSocks(s, check);
  });
  const httpPort = await listen(http, host);
  const socksPort = await listen(socks, host);
  return {
    httpPort,
    socksPort,
    close: async () => {
      for (const s of sockets) s.destroy();
      await Promise.all([new Promise((r) => http.close(() => r(null))), new Promise((r) => socks.close(() => r(null)))]);
    },
  };
}
