import { describe, expect, it } from "vitest";
import { analyse, coverage, parseColour, sampleField, startSpark, type Pixels } from "./outlineShape";

// A width x height picture, every pixel from `paint` as RGBA.
function picture(width: number, height: number, paint: (x: number, y: number) => number[]): Pixels {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) data.set(paint(x, y), (y * width + x) * 4);
  return { width, height, data };
}

// An opaque white square of `side` pixels at (at, at) on a transparent picture of `size`.
function square(size: number, at: number, side: number): Pixels {
  return picture(size, size, (x, y) =>
    x >= at && y >= at && x < at + side && y < at + side ? [255, 255, 255, 255] : [0, 0, 0, 0],
  );
}

function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("picture coverage", () => {
  it("reads alpha when more than one pixel in a hundred is translucent, else the distance from the border colour", () => {
    // 10 x 10: one translucent pixel is exactly 1 % and leaves the picture opaque; two are more.
    const oneTranslucent = picture(10, 10, (x, y) => (x === 5 && y === 5 ? [0, 0, 0, 100] : [0, 0, 0, 255]));
    expect(coverage(oneTranslucent)[55]).toBe(0); // same colour as the border
    const twoTranslucent = picture(10, 10, (x, y) => (y === 5 && (x === 5 || x === 6) ? [0, 0, 0, 102] : [0, 0, 0, 255]));
    expect(coverage(twoTranslucent)[55]).toBeCloseTo(0.4);
    expect(coverage(twoTranslucent)[0]).toBe(1);
  });

  it("blends from background to shape between 24 and 72 levels of difference", () => {
    const cases: [number, number][] = [
      [0, 0],
      [24, 0],
      [48, 0.5],
      [72, 1],
      [200, 1],
    ];
    for (const [difference, expected] of cases) {
      // A grey border of 100 and, in the middle, a pixel whose strongest channel differs by `difference`.
      const pixels = picture(9, 9, (x, y) => (x === 4 && y === 4 ? [100, 100 + difference, 100 - difference / 2, 255] : [100, 100, 100, 255]));
      expect(coverage(pixels)[4 * 9 + 4], `difference ${difference}`).toBeCloseTo(expected);
    }
  });

  it("finds no shape in a fully transparent or a single-coloured picture", () => {
    expect(analyse(picture(16, 16, () => [255, 0, 0, 0]))).toBeNull();
    expect(analyse(picture(16, 16, () => [30, 60, 90, 255]))).toBeNull();
  });
});

describe("distance field and outline", () => {
  const shape = analyse(square(20, 5, 10))!;

  it("pads the bounding box by a quarter of its longer side plus two", () => {
    expect(shape).toMatchObject({ width: 10, height: 10, pad: 5, fieldWidth: 20, fieldHeight: 20 });
  });

  it("holds the exact Euclidean distance, negative inside", () => {
    const at = (x: number, y: number) => shape.field[y * shape.fieldWidth + x];
    const cases: [number, number, number][] = [
      [9, 9, -5], // deepest inside: five pixels from the nearest outside one
      [5, 9, -1], // on the inner edge
      [2, 9, 3], // three to the left of the square
      [2, 2, Math.hypot(3, 3)], // diagonal from its corner
      [0, 19, Math.hypot(5, 5)],
    ];
    for (const [x, y, expected] of cases) expect(at(x, y), `(${x}, ${y})`).toBeCloseTo(expected, 5);
  });

  it("puts one outline point per edge pixel, each within a pixel of the square's edge", () => {
    expect(shape.points.length / 2).toBe(36);
    for (let k = 0; k < shape.points.length; k += 2) {
      const x = shape.points[k]!;
      const y = shape.points[k + 1]!;
      const fromEdge = Math.min(Math.abs(x - 5), Math.abs(x - 15), Math.abs(y - 5), Math.abs(y - 15));
      expect(fromEdge).toBeLessThanOrEqual(1);
      expect(Math.max(Math.abs(x - 10), Math.abs(y - 10))).toBeLessThanOrEqual(6);
    }
  });

  it("keeps at most about three thousand outline points of a large outline", () => {
    const big = analyse(square(560, 10, 540))!;
    expect(big.points.length / 2).toBeGreaterThan(1000);
    expect(big.points.length / 2).toBeLessThanOrEqual(3000);
  });

  it("samples between pixel centres and adds the distance beyond the grid", () => {
    expect(sampleField(shape, 9.5, 9.5)).toBeCloseTo(-5);
    expect(sampleField(shape, 10, 9.5)).toBeCloseTo(-5); // between two -5 centres
    expect(sampleField(shape, 2.5, 9.5)).toBeCloseTo(3);
    expect(sampleField(shape, 3, 9.5)).toBeCloseTo(2.5);
    // Left of the grid: the edge centre's value plus the way out to the point.
    expect(sampleField(shape, -9.5, 9.5)).toBeCloseTo(shape.field[9 * 20]! + 10);
  });
});

describe("glow grid", () => {
  // A 40-pixel square: padding 12, margin 7 cells, near radius 1, far radius 2.
  const shape = analyse(square(80, 20, 40))!;

  it("sizes the grid with its margin and places it by the padding", () => {
    expect(shape).toMatchObject({ glowWidth: 24, glowHeight: 24, glowOffset: 12 - 28 });
  });

  it("keeps every contribution of the field in the near glow, scaled by its normalisation", () => {
    let contributed = 0;
    for (const value of shape.field) contributed += Math.exp(-Math.abs(value) / 1.5) / 16;
    let near = 0;
    for (let i = 0; i < shape.glow.length; i += 2) near += shape.glow[i]!;
    const scale = (Math.sqrt(2 * Math.PI * 2) * 4) / 3;
    expect(near / scale).toBeCloseTo(contributed, 3);
  });

  it("is mirror-symmetric for a symmetric shape, brightest at its outline and spread wider in the far channel", () => {
    const { glow, glowWidth: w, glowHeight: h } = shape;
    const cell = (x: number, y: number, c: number) => glow[(y * w + x) * 2 + c]!;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        expect(cell(x, y, 0)).toBeCloseTo(cell(w - 1 - x, y, 0), 5);
        expect(cell(x, y, 1)).toBeCloseTo(cell(x, h - 1 - y, 1), 5);
      }
    }
    const middle = h / 2;
    const edge = 7; // the cell column holding the square's left edge
    expect(cell(edge, middle, 0)).toBeGreaterThan(cell(edge - 3, middle, 0));
    expect(cell(edge, middle, 0)).toBeGreaterThan(cell(w / 2, middle, 0));
    // Three cells out the near glow has nearly gone while the far one still carries light.
    expect(cell(edge - 4, middle, 1) / cell(edge, middle, 1)).toBeGreaterThan(cell(edge - 4, middle, 0) / cell(edge, middle, 0));
  });
});

describe("sparks", () => {
  const shape = analyse(square(80, 20, 40))!;

  it("joins two outline points at a distance between 8 % and 30 % of the shape, bowing outwards", () => {
    const random = seeded(7);
    for (let n = 0; n < 20; n++) {
      const spark = startSpark(shape, 3, random);
      if (!spark) continue;
      const d = Math.hypot(spark.ex - spark.sx, spark.ey - spark.sy);
      expect(d).toBeGreaterThanOrEqual(0.08 * 40);
      expect(d).toBeLessThanOrEqual(0.3 * 40);
      expect(Math.abs(spark.bow)).toBeGreaterThanOrEqual(0.2 * d);
      const nx = -(spark.ey - spark.sy) / d;
      const ny = (spark.ex - spark.sx) / d;
      const bowed = sampleField(shape, (spark.sx + spark.ex) / 2 + nx * spark.bow, (spark.sy + spark.ey) / 2 + ny * spark.bow);
      expect(bowed).toBeGreaterThan(0);
      expect(spark).toMatchObject({ birth: 3 });
      expect(spark.life).toBeGreaterThanOrEqual(0.35);
      expect(spark.life).toBeLessThanOrEqual(0.8);
    }
  });

  it("starts near a point only when the outline passes within the radius, and never on an outline of one point", () => {
    // In analysis pixels the square spans 12..52 on both axes.
    const near = startSpark(shape, 0, seeded(3), { x: 12, y: 32, radius: 8 });
    expect(near).not.toBeNull();
    expect(Math.hypot(near!.sx - 12, near!.sy - 32)).toBeLessThanOrEqual(8);
    expect(startSpark(shape, 0, seeded(3), { x: 32, y: 32, radius: 8 })).toBeNull(); // the square's middle
    expect(startSpark({ ...shape, points: new Float32Array([12, 32]) }, 0, seeded(3))).toBeNull();
  });
});

describe("colours", () => {
  it("reads three or six hexadecimal digits, doubling the short form, and makes anything else white", () => {
    const cases: [string, number[]][] = [
      ["#f7eb66", [247 / 255, 235 / 255, 102 / 255]],
      ["#f80", [1, 136 / 255, 0]],
      ["#FF8800", [1, 136 / 255, 0]],
      ["f80", [1, 1, 1]],
      ["#12345", [1, 1, 1]],
      ["red", [1, 1, 1]],
    ];
    for (const [text, expected] of cases) {
      parseColour(text).forEach((value, i) => expect(value, text).toBeCloseTo(expected[i]!));
    }
  });
});
