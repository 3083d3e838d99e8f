// The support WebSocket (/api/support/ws?ticket=…): a client opens it with a ticket from the
// `support-ticket` action and hears what the operator pushes to its account (staff replies,
// broadcasts) and where it chats: the client's text frames are handed to the chat. Only what the
// client needs of RFC 6455 is spoken: the handshake, unfragmented text frames both ways, masked
// frames in (close and ping answered, anything else ignored).
import { createHash } from 'node:crypto';
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';

export const SUPPORT_SOCKET_PATH = '/api/support/ws';
const HANDSHAKE_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
// A client's chat message is at most 1000 characters in a small JSON object; anything bigger is not
// a client of ours.
const MAX_CLIENT_FRAME_BYTES = 4096;

interface Peer {
  userId: number;
  socket: Duplex;
  open: boolean;
}

export interface SupportSockets {
  // Answers an upgrade request on the support path; false when the request is for another path.
  upgrade(req: IncomingMessage, socket: Duplex): boolean;
  sendTo(userId: number, message: unknown): number;
  sendToAll(message: unknown): number;
  // Closes every open socket with the close frame's code and reason, as the operator does when it
  // restarts or revokes a device.
  closeAll(code: number, reason: string): number;
  // While refusing, new sockets are answered 503 (the operator is unreachable).
  setRefusing(refusing: boolean): void;
  openCount(): number;
}

function frame(opcode: number, payload: Buffer): Buffer {
  const head =
    payload.length < 126
      ? Buffer.from([0x80 | opcode, payload.length])
      : payload.length < 65536
        ? Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff])
        : (() => {
            const h = Buffer.alloc(10);
            h[0] = 0x80 | opcode;
            h[1] = 127;
            h.writeBigUInt64BE(BigInt(payload.length), 2);
            return h;
          })();
  return Buffer.concat([head, payload]);
}

function closePayload(code: number, reason: string): Buffer {
  const text = Buffer.from(reason, 'utf8').subarray(0, 123);
  const out = Buffer.alloc(2 + text.length);
  out.writeUInt16BE(code, 0);
  text.copy(out, 2);
  return out;
}

function refuse(socket: Duplex, status: string) {
  socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

// A text frame from a client: its account and the frame's text.
export type ChatListener = (userId: number, text: string) => void;

export function supportSockets(userOfTicket: (ticket: string) => number | null, onText: ChatListener = () => undefined): SupportSockets {
  const peers = new Set<Peer>();
  let refusing = false;

  function close(peer: Peer, code: number, reason: string) {
    if (!peer.open) return;
    peer.open = false;
    peer.socket.end(frame(0x8, closePayload(code, reason)));
  }

  function read(peer: Peer) {
    let pending = Buffer.alloc(0);
    peer.socket.on('data', (chunk: Buffer) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        if (pending.length < 2) return;
        const opcode = pending[0]! & 0x0f;
        const masked = (pending[1]! & 0x80) !== 0;
        let length = pending[1]! & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (pending.length < 4) return;
          length = pending.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          return close(peer, 1009, 'frame too large');
        }
        if (!masked) return close(peer, 1002, 'client frames are masked');
        if (length > MAX_CLIENT_FRAME_BYTES) return close(peer, 1009, 'frame too large');
        if (pending.length < offset + 4 + length) return;
        const mask = pending.subarray(offset, offset + 4);
        const payload = Buffer.from(pending.subarray(offset + 4, offset + 4 + length));
        for (let i = 0; i < payload.length; i++) payload[i]! ^= mask[i % 4]!;
        pending = pending.subarray(offset + 4 + length);
        if (opcode === 0x8) return close(peer, payload.length >= 2 ? payload.readUInt16BE(0) : 1000, '');
        if (opcode === 0x9 && peer.open) peer.socket.write(frame(0xa, payload));
        if (opcode === 0x1 && peer.open) onText(peer.userId, payload.toString('utf8'));
      }
    });
  }

  function send(peer: Peer, message: unknown): boolean {
    if (!peer.open) return false;
    peer.socket.write(frame(0x1, Buffer.from(JSON.stringify(message), 'utf8')));
    return true;
  }

  return {
    upgrade(req, socket) {
      const url = new URL(req.url ?? '/', 'https://operator');
      if (url.pathname !== SUPPORT_SOCKET_PATH) return false;
      socket.on('error', () => socket.destroy());
      const key = req.headers['sec-websocket-key'];
      if (req.headers.upgrade?.toLowerCase() !== 'websocket' || typeof key !== 'string') {
        refuse(socket, '400 Bad Request');
        return true;
      }
      if (refusing) {
        refuse(socket, '503 Service Unavailable');
        return true;
      }
      const userId = userOfTicket(url.searchParams.get('ticket') ?? '');
      if (userId === null) {
        refuse(socket, '401 Unauthorized');
        return true;
      }
      const accept = createHash('sha1').update(key + HANDSHAKE_GUID).digest('base64');
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      const peer: Peer = { userId, socket, open: true };
      peers.add(peer);
      socket.once('close', () => {
        peer.open = false;
        peers.delete(peer);
      });
      read(peer);
      return true;
    },
    sendTo(userId, message) {
      let sent = 0;
      for (const peer of peers) if (peer.userId === userId && send(peer, message)) sent++;
      return sent;
    },
    sendToAll(message) {
      let sent = 0;
      for (const peer of peers) if (send(peer, message)) sent++;
      return sent;
    },
    closeAll(code, reason) {
      let closed = 0;
      for (const peer of peers) {
        if (peer.open) closed++;
        close(peer, code, reason);
      }
      return closed;
    },
    setRefusing(value) {
      refusing = value;
    },
    openCount() {
      let open = 0;
      for (const peer of peers) if (peer.open) open++;
      return open;
    },
  };
}
