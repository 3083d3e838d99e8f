import type { Sample } from "../stores/traffic";

export const RANGES = [
  { minutes: 1, label: "实时" },
  { minutes: 5, label: "最近 5 分钟" },
  { minutes: 10, label: "最近 10 分钟" },
] as const;

export const RIGHT_EDGE_LAG_MS = 2000;

// The right edge of the chart: just behind now while running (the newest sample has arrived by
// then), else the last sample.
export function rightEdge(points: readonly Sample[], running: boolean, now: number): number {
  if (running) return now - RIGHT_EDGE_LAG_MS;
  return points[points.length - 1]?.time ?? now;
}

// The samples drawn for [left, right]: one before the left edge so the curve enters from the
// side, and up to two after the right edge so it leaves it.
export function visibleSamples(points: readonly Sample[], left: number, right: number): Sample[] {
  const first = points.findIndex((point) => point.time >= left);
  if (first < 0) return [];
  const start = Math.max(0, first - 1);
  let after = 0;
  let end = points.length;
  for (let i = first; i < points.length; i += 1) {
    if (points[i]!.time > right) {
      after += 1;
      if (after === 2) {
        end = i + 1;
        break;
      }
    }
  }
  return points.slice(start, end);
}

// Five ticks at quarters of the range from the left edge, dropping any past the right edge.
export function timeTicks(left: number, right: number, rangeMs: number): number[] {
  const step = rangeMs / 4;
  return [0, 1, 2, 3, 4].map((i) => left + i * step).filter((tick) => tick <= right);
}

// Rate axis top: the highest rate shown in the window (hidden series ignored) times 1.15, at
// least 1 KB/s, rounded up to 1, 2, 2.5, 5 or 10 times a power of ten.
export function rateCeiling(
  samples: readonly Sample[],
  left: number,
  right: number,
  visible: { upload: boolean; download: boolean },
): number {
  let top = 0;
  for (const s of samples) {
    if (s.time < left || s.time > right) continue;
    if (visible.upload && s.upload !== null) top = Math.max(top, s.upload);
    if (visible.download && s.download !== null) top = Math.max(top, s.download);
  }
  const value = Math.max(1024, top * 1.15);
  const power = 10 ** Math.floor(Math.log10(value));
  const step = [1, 2, 2.5, 5, 10].find((factor) => factor * power >= value) ?? 10;
  return step * power;
}
