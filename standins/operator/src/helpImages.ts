// Pictures of the help articles, served like the operator's help-image store: public, no login,
// each under a name that is the unpadded base64url SHA-256 of its bytes (43 characters). The
// pictures are small diagrams drawn here, so the stand-in ships no image files.
import { createHash } from 'node:crypto';
import { deflateSync } from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB picture whose colour at (x, y) `paint` decides.
export function png(width: number, height: number, paint: (x: number, y: number) => [number, number, number]): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) rows.set(paint(x, y), row + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export const helpImageName = (bytes: Buffer) => createHash('sha256').update(bytes).digest('base64url');

// A connect button on a card: the picture the getting-started article points at.
const CONNECT_DIAGRAM = png(240, 120, (x, y) => {
  const dx = x - 120;
  const dy = y - 60;
  if (dx * dx + dy * dy < 30 * 30) return [47, 111, 235];
  if (x > 12 && x < 228 && y > 12 && y < 108) return [238, 240, 243];
  return [255, 255, 255];
});

const IMAGES = new Map<string, Buffer>([[helpImageName(CONNECT_DIAGRAM), CONNECT_DIAGRAM]]);
export const CONNECT_DIAGRAM_NAME = helpImageName(CONNECT_DIAGRAM);

export function helpImage(name: string): Buffer | null {
  return IMAGES.get(name) ?? null;
}
