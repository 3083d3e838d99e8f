import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import tls from 'node:tls';
import { signIn, startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});
beforeEach(async () => {
  await stand.admin('POST', '/reset');
});

interface Frame {
  opcode: number;
  payload: Buffer;
}

// A bare client: the handshake's status line, then the server's frames as they come.
interface RawSocket {
  status: string;
  head: string;
  next(): Promise<Frame>;
  send(opcode: number, payload: Buffer): void;
  end(): void;
}

// The handshake's sample key and answer from RFC 6455, section 1.3.
const SAMPLE_KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
const SAMPLE_ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';

function openSocket(query: string): Promise<RawSocket> {
  const url = new URL(stand.op.origin);
  const ca = readFileSync(path.join(stand.dir, 'ca.crt'));
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: url.hostname, port: Number(url.port), ca, servername: undefined }, () => {
      socket.write(
        `GET /api/support/ws${query} HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${SAMPLE_KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    let buffer = Buffer.alloc(0);
    let status: string | null = null;
    const frames: Frame[] = [];
    const waiting: ((f: Frame) => void)[] = [];
    socket.on('error', reject);
    socket.on('data', (chunk: Buffer) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (status === null) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        status = buffer.subarray(0, buffer.indexOf('\r\n')).toString();
        const head = buffer.subarray(0, end).toString();
        buffer = buffer.subarray(end + 4);
        resolve({
          status,
          head,
          next: () => new Promise((r) => (frames.length > 0 ? r(frames.shift()!) : waiting.push(r))),
          send: (opcode, payload) => {
            const mask = randomBytes(4);
            const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]!));
            const head = payload.length < 126 ? Buffer.from([0x80 | opcode, 0x80 | payload.length]) : Buffer.from([0x80 | opcode, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
            socket.write(Buffer.concat([head, mask, body]));
          },
          end: () => socket.destroy(),
        });
      }
      while (buffer.length >= 2) {
        let length = buffer[1]! & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        }
        if (buffer.length < offset + length) return;
        const frame = { opcode: buffer[0]! & 0x0f, payload: buffer.subarray(offset, offset + length) };
        buffer = buffer.subarray(offset + length);
        const taker = waiting.shift();
        if (taker) taker(frame);
        else frames.push(frame);
      }
    });
  });
}

async function ticket(token: string): Promise<string> {
  const answer = await stand.call('POST', '/api/client/support/ticket', { token, json: {} });
  return answer.json.data.ticket;
}

const text = (frame: Frame) => JSON.parse(frame.payload.toString('utf8'));

describe('the support socket', () => {
  it('pushes staff replies, staff attachments and notice broadcasts to the account that opened it', async () => {
    const token = await signIn(stand);
    const ws = await openSocket(`?ticket=${encodeURIComponent(await ticket(token))}`);
    assert.equal(ws.status, 'HTTP/1.1 101 Switching Protocols');
    assert.ok(ws.head.split('\r\n').includes(`Sec-WebSocket-Accept: ${SAMPLE_ACCEPT}`), ws.head);
    const id = await stand.admin('POST', '/support/reply', { email: 'demo@lanfan.example', body: '您好，已为您处理' });
    assert.deepEqual({ ...text(await ws.next()), created_at: 0 }, { id, sender: 'admin', type: 'text', body: '您好，已为您处理', created_at: 0, nonce: null });
    const clip = await stand.admin('POST', '/support/attachment', { email: 'demo@lanfan.example', name: '片段.webm', data: 'AAAA', contentType: 'video/webm' });
    assert.deepEqual(
      { ...text(await ws.next()), created_at: 0 },
      { id: id + 1, sender: 'admin', type: 'attachment', body: '', created_at: 0, nonce: null, attachment_id: clip.id, attachment_name: '片段.webm', attachment_kind: 'video', attachment_bytes: 3 },
    );
    const notice = await stand.admin('POST', '/notices', { kind: 'marketing', title: '新活动', body: '正文' });
    assert.deepEqual(text(await ws.next()), { type: 'broadcast', body: 'notifications' });
    const list = await stand.call('GET', '/api/client/notifications', { token });
    assert.equal(list.json.data[0].id, notice);
    ws.end();
  });

  it('refuses a missing, unknown or used ticket and opens nothing while refusing', async () => {
    const token = await signIn(stand);
    const used = await ticket(token);
    (await openSocket(`?ticket=${used}`)).end();
    for (const query of ['', '?ticket=nope', `?ticket=${used}`]) {
      assert.equal((await openSocket(query)).status, 'HTTP/1.1 401 Unauthorized', query);
    }
    await stand.admin('POST', '/support/sockets', { refusing: true });
    assert.equal((await openSocket(`?ticket=${await ticket(token)}`)).status, 'HTTP/1.1 503 Service Unavailable');
  });

  it('stores a chat message once per nonce, echoes it, and has the staff answer each new one', async () => {
    const token = await signIn(stand);
    const ws = await openSocket(`?ticket=${encodeURIComponent(await ticket(token))}`);
    const say = (body: unknown, nonce: unknown) => ws.send(0x1, Buffer.from(JSON.stringify({ body, nonce })));
    say('  打不开网页了  ', 'n-1');
    const echo = text(await ws.next());
    assert.equal(echo.body, '打不开网页了');
    assert.equal(echo.nonce, 'user:n-1');
    assert.equal(echo.sender, 'user');
    const reply = text(await ws.next());
    assert.equal(reply.sender, 'admin');
    assert.equal(reply.body, '客服已收到：打不开网页了');
    // The same nonce again is echoed as the same message, without a second answer.
    say('打不开网页了', 'n-1');
    assert.deepEqual(text(await ws.next()), echo);
    // Frames that are not chat messages are ignored: the next echo is of the next good one.
    say('', 'n-2');
    say('x'.repeat(1001), 'n-3');
    ws.send(0x1, Buffer.from('not json'));
    say('还在吗', 'n-4');
    assert.equal(text(await ws.next()).nonce, 'user:n-4');
    const listed = (await stand.call('GET', '/api/client/support/messages', { token })).json.data as { nonce: string | null }[];
    assert.deepEqual(listed.filter((m) => m.nonce?.startsWith('user:')).map((m) => m.nonce), ['user:n-1', 'user:n-4']);
    ws.end();
  });

  it('stores a message and drops the socket before the echo when told, so a re-sent message is not doubled', async () => {
    const token = await signIn(stand);
    await stand.admin('POST', '/support/chat', { dropAfterStore: 1, staffReplies: false });
    const first = await openSocket(`?ticket=${encodeURIComponent(await ticket(token))}`);
    first.send(0x1, Buffer.from(JSON.stringify({ body: '第一条', nonce: 'again' })));
    assert.equal((await first.next()).opcode, 8);
    const second = await openSocket(`?ticket=${encodeURIComponent(await ticket(token))}`);
    second.send(0x1, Buffer.from(JSON.stringify({ body: '第一条', nonce: 'again' })));
    assert.equal(text(await second.next()).nonce, 'user:again');
    const listed = (await stand.call('GET', '/api/client/support/messages', { token })).json.data as { body: string }[];
    assert.equal(listed.filter((m) => m.body === '第一条').length, 1);
    second.end();
  });

  it('closes with the code and reason it is told, and answers a client frame over the limit with 1009', async () => {
    const token = await signIn(stand);
    const first = await openSocket(`?ticket=${await ticket(token)}`);
    assert.deepEqual(await stand.admin('POST', '/support/sockets', { close: { code: 4001, reason: 'device_revoked' } }), { closed: 1, open: 0 });
    const closing = await first.next();
    assert.equal(closing.opcode, 8);
    assert.equal(closing.payload.readUInt16BE(0), 4001);
    assert.equal(closing.payload.subarray(2).toString(), 'device_revoked');

    const second = await openSocket(`?ticket=${await ticket(token)}`);
    second.send(0x9, Buffer.alloc(4096, 1));
    assert.equal((await second.next()).opcode, 0xa);
    second.send(0x9, Buffer.alloc(4097, 1));
    const refused = await second.next();
    assert.equal(refused.opcode, 8);
    assert.equal(refused.payload.readUInt16BE(0), 1009);
  });
});
