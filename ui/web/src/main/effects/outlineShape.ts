// The analysis behind the electric outline: a picture's coverage, its signed distance field, the
// points of its outline and a precomputed glow grid, all in analysis pixels. Pure so it can be
// checked on small pictures whose answers are known; the component only draws pictures into it.

export const ANALYSIS_SIZE = 560;
export const GLOW_CELL = 4;
export const MAX_OUTLINE_POINTS = 3000;
const FAR = 1e20;

export interface Pixels {
  width: number;
  height: number;
  data: ArrayLike<number>; // RGBA, 8 bits per channel
}

export interface Shape {
  field: Float32Array; // signed distance, negative inside, over the padded picture
  fieldWidth: number;
  fieldHeight: number;
  pad: number;
  width: number; // the picture's own bounding box
  height: number;
  points: Float32Array; // x, y pairs on the outline
  glow: Float32Array; // near, far pairs per cell
  glowWidth: number;
  glowHeight: number;
  glowOffset: number;
}

// Coverage per pixel, 0..1: the alpha channel when the picture has real transparency, else how far
// each pixel's colour stands from the mean colour of the border.
export function coverage(pixels: Pixels): Float32Array {
  const { width, height, data } = pixels;
  const n = width * height;
  const out = new Float32Array(n);
  let translucent = 0;
  for (let i = 0; i < n; i++) if (data[i * 4 + 3]! < 250) translucent++;
  if (translucent > 0.01 * n) {
    for (let i = 0; i < n; i++) out[i] = data[i * 4 + 3]! / 255;
    return out;
  }
  const background: [number, number, number] = [0, 0, 0];
  let count = 0;
  const add = (x: number, y: number) => {
    const at = (y * width + x) * 4;
    for (const c of [0, 1, 2] as const) background[c] += data[at + c]!;
    count++;
  };
  for (let x = 0; x < width; x++) {
    add(x, 0);
    if (height > 1) add(x, height - 1);
  }
  for (let y = 1; y < height - 1; y++) {
    add(0, y);
    if (width > 1) add(width - 1, y);
  }
  for (let c = 0; c < 3; c++) background[c]! /= Math.max(count, 1);
  for (let i = 0; i < n; i++) {
    let diff = 0;
    for (let c = 0; c < 3; c++) diff = Math.max(diff, Math.abs(data[i * 4 + c]! - background[c]!));
    out[i] = Math.min(1, Math.max(0, (diff - 24) / 48));
  }
  return out;
}

// Exact squared Euclidean distance transform of one line of costs (lower envelope of parabolas).
function transformLine(f: Float64Array, n: number, d: Float64Array, v: Int32Array, z: Float64Array): void {
  let k = 0;
  v[0] = 0;
  z[0] = -Infinity;
  z[1] = Infinity;
  for (let q = 1; q < n; q++) {
    let s = (f[q]! + q * q - (f[v[k]!]! + v[k]! * v[k]!)) / (2 * q - 2 * v[k]!);
    while (s <= z[k]!) {
      k--;
      s = (f[q]! + q * q - (f[v[k]!]! + v[k]! * v[k]!)) / (2 * q - 2 * v[k]!);
    }
    k++;
    v[k] = q;
    z[k] = s;
    z[k + 1] = Infinity;
  }
  k = 0;
  for (let q = 0; q < n; q++) {
    while (z[k + 1]! < q) k++;
    const dq = q - v[k]!;
    d[q] = dq * dq + f[v[k]!]!;
  }
}

export function distanceTransform(costs: Float64Array, width: number, height: number): Float64Array {
  const size = Math.max(width, height);
  const f = new Float64Array(size);
  const d = new Float64Array(size);
  const v = new Int32Array(size);
  const z = new Float64Array(size + 1);
  const out = new Float64Array(costs);
  for (let x = 0; x < width; x++) {
    for (let y = 0; y < height; y++) f[y] = out[y * width + x]!;
    transformLine(f, height, d, v, z);
    for (let y = 0; y < height; y++) out[y * width + x] = d[y]!;
  }
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) f[x] = out[y * width + x]!;
    transformLine(f, width, d, v, z);
    for (let x = 0; x < width; x++) out[y * width + x] = d[x]!;
  }
  return out;
}

function boxBlur(grid: Float32Array, width: number, height: number, radius: number): void {
  const span = 2 * radius + 1;
  const line = new Float32Array(Math.max(width, height));
  const pass = (count: number, length: number, at: (i: number, k: number) => number) => {
    for (let i = 0; i < count; i++) {
      for (let k = 0; k < length; k++) line[k] = grid[at(i, k)]!;
      let sum = 0;
      for (let k = 0; k <= Math.min(radius, length - 1); k++) sum += line[k]!;
      for (let k = 0; k < length; k++) {
        grid[at(i, k)] = sum / span;
        const enter = k + radius + 1;
        const leave = k - radius;
        if (enter < length) sum += line[enter]!;
        if (leave >= 0) sum -= line[leave]!;
      }
    }
  };
  for (let round = 0; round < 3; round++) {
    pass(height, width, (y, x) => y * width + x);
    pass(width, height, (x, y) => y * width + x);
  }
}

export function analyse(pixels: Pixels): Shape | null {
  const { width, height } = pixels;
  const cover = coverage(pixels);
  let x0 = width;
  let y0 = height;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (cover[y * width + x]! > 0.01) {
        x0 = Math.min(x0, x);
        x1 = Math.max(x1, x);
        y0 = Math.min(y0, y);
        y1 = Math.max(y1, y);
      }
    }
  }
  if (x1 < 0) return null;
  const w = x1 - x0 + 1;
  const h = y1 - y0 + 1;
  const g = Math.ceil(0.25 * Math.max(w, h)) + 2;
  const fw = w + 2 * g;
  const fh = h + 2 * g;
  const outsideCost = new Float64Array(fw * fh);
  const insideCost = new Float64Array(fw * fh);
  for (let y = 0; y < fh; y++) {
    for (let x = 0; x < fw; x++) {
      const sx = x0 + x - g;
      const sy = y0 + y - g;
      const c = sx >= 0 && sy >= 0 && sx < width && sy < height ? cover[sy * width + sx]! : 0;
      const i = y * fw + x;
      if (c >= 1) {
        outsideCost[i] = 0;
        insideCost[i] = FAR;
      } else if (c <= 0) {
        outsideCost[i] = FAR;
        insideCost[i] = 0;
      } else {
        const t = 0.5 - c;
        outsideCost[i] = t > 0 ? t * t : 0;
        insideCost[i] = t < 0 ? t * t : 0;
      }
    }
  }
  const outside = distanceTransform(outsideCost, fw, fh);
  const inside = distanceTransform(insideCost, fw, fh);
  const field = new Float32Array(fw * fh);
  for (let i = 0; i < field.length; i++) field[i] = Math.sqrt(outside[i]!) - Math.sqrt(inside[i]!);

  const found: number[] = [];
  for (let y = 1; y < fh - 1; y++) {
    for (let x = 1; x < fw - 1; x++) {
      const i = y * fw + x;
      const value = field[i]!;
      if (value > 0) continue;
      if (field[i - 1]! <= 0 && field[i + 1]! <= 0 && field[i - fw]! <= 0 && field[i + fw]! <= 0) continue;
      const gx = field[i + 1]! - field[i - 1]!;
      const gy = field[i + fw]! - field[i - fw]!;
      const length = Math.hypot(gx, gy) || 1;
      found.push(x + 0.5 - (value * gx) / length, y + 0.5 - (value * gy) / length);
    }
  }
  const n = found.length / 2;
  const step = Math.max(1, Math.ceil(n / MAX_OUTLINE_POINTS));
  const points = new Float32Array(Math.ceil(n / step) * 2);
  for (let k = 0, o = 0; k < n; k += step, o += 2) {
    points[o] = found[k * 2]!;
    points[o + 1] = found[k * 2 + 1]!;
  }

  const P = Math.max(w, h);
  const j = Math.ceil((0.7 * P) / GLOW_CELL);
  const gw = Math.ceil(w / GLOW_CELL) + 2 * j;
  const gh = Math.ceil(h / GLOW_CELL) + 2 * j;
  const near = new Float32Array(gw * gh);
  for (let y = 0; y < fh; y++) {
    const cy = Math.floor((y - g) / GLOW_CELL) + j;
    if (cy < 0 || cy >= gh) continue;
    for (let x = 0; x < fw; x++) {
      const cx = Math.floor((x - g) / GLOW_CELL) + j;
      if (cx < 0 || cx >= gw) continue;
      near[cy * gw + cx]! += Math.exp(-Math.abs(field[y * fw + x]!) / 1.5) / 16;
    }
  }
  const far = new Float32Array(near);
  const rn = Math.max(1, Math.round((0.035 * P) / GLOW_CELL));
  const rf = Math.max(2, Math.round((0.13 * P) / GLOW_CELL));
  boxBlur(near, gw, gh, rn);
  boxBlur(far, gw, gh, rf);
  const kn = (Math.sqrt(2 * Math.PI * (rn * rn + rn)) * 4) / 3;
  const kf = (Math.sqrt(2 * Math.PI * (rf * rf + rf)) * 4) / 3;
  const glow = new Float32Array(gw * gh * 2);
  for (let i = 0; i < near.length; i++) {
    glow[i * 2] = near[i]! * kn;
    glow[i * 2 + 1] = far[i]! * kf;
  }
  return {
    field,
    fieldWidth: fw,
    fieldHeight: fh,
    pad: g,
    width: w,
    height: h,
    points,
    glow,
    glowWidth: gw,
    glowHeight: gh,
    glowOffset: g - GLOW_CELL * j,
  };
}

// The field between pixel centres; beyond the grid the distance to it is added, so points outside
// always read as outside.
export function sampleField(shape: Shape, x: number, y: number): number {
  const { field, fieldWidth: w, fieldHeight: h } = shape;
  const cx = Math.min(Math.max(x, 0.5), w - 0.5);
  const cy = Math.min(Math.max(y, 0.5), h - 0.5);
  const fx = cx - 0.5;
  const fy = cy - 0.5;
  const ix = Math.min(Math.floor(fx), w - 1);
  const iy = Math.min(Math.floor(fy), h - 1);
  const tx = fx - ix;
  const ty = fy - iy;
  const ix1 = Math.min(ix + 1, w - 1);
  const iy1 = Math.min(iy + 1, h - 1);
  const top = field[iy * w + ix]! * (1 - tx) + field[iy * w + ix1]! * tx;
  const bottom = field[iy1 * w + ix]! * (1 - tx) + field[iy1 * w + ix1]! * tx;
  return top * (1 - ty) + bottom * ty + Math.hypot(x - cx, y - cy);
}

export interface Spark {
  sx: number;
  sy: number;
  ex: number;
  ey: number;
  bow: number;
  seed: number;
  birth: number;
  life: number;
}

// A spark between two outline points that bows out of the shape: from a random point, or from one
// within `near`'s radius of its point (none when the outline has no point there).
export function startSpark(
  shape: Shape,
  time: number,
  random: () => number,
  near?: { x: number; y: number; radius: number },
): Spark | null {
  const count = shape.points.length / 2;
  if (count < 2) return null;
  const pick = () => Math.min(count - 1, Math.floor(random() * count));
  let start = -1;
  if (near) {
    for (let attempt = 0; attempt < 40 && start < 0; attempt++) {
      const k = pick();
      if (Math.hypot(shape.points[k * 2]! - near.x, shape.points[k * 2 + 1]! - near.y) <= near.radius) start = k;
    }
    if (start < 0) return null;
  } else {
    start = pick();
  }
  const sx = shape.points[start * 2]!;
  const sy = shape.points[start * 2 + 1]!;
  const size = Math.max(shape.width, shape.height);
  for (let attempt = 0; attempt < 24; attempt++) {
    const k = pick();
    const ex = shape.points[k * 2]!;
    const ey = shape.points[k * 2 + 1]!;
    const d = Math.hypot(ex - sx, ey - sy);
    if (d < 0.08 * size || d > 0.3 * size) continue;
    const b = d * (0.2 + 0.3 * random());
    const mx = (sx + ex) / 2;
    const my = (sy + ey) / 2;
    const nx = -(ey - sy) / d;
    const ny = (ex - sx) / d;
    const plus = sampleField(shape, mx + nx * b, my + ny * b);
    const minus = sampleField(shape, mx - nx * b, my - ny * b);
    if (plus <= 0 && minus <= 0) continue;
    return {
      sx,
      sy,
      ex,
      ey,
      bow: plus >= minus ? b : -b,
      seed: 1 + 60 * random(),
      birth: time,
      life: 0.35 + 0.45 * random(),
    };
  }
  return null;
}

// "#rgb" or "#rrggbb" as 0..1 channels; anything unreadable is white.
export function parseColour(text: string): [number, number, number] {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!match) return [1, 1, 1];
  const digits = match[1]!;
  const hex = digits.length === 3 ? [...digits].map((c) => c + c).join("") : digits;
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255) as [number, number, number];
}
