import { describe, expect, it } from "vitest";
import type { Sample } from "../stores/traffic";
import { formatBytes, formatRate, routeName } from "./bytes";
import { rateCeiling, rightEdge, timeTicks, visibleSamples } from "./chartWindow";

describe("byte formatting", () => {
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1,023 B"],
    [1024, "en", "1.0 KB"],
    [1536, "ru", "1,5 KB"],
    [5 * 1024 ** 2, "en", "5.0 MB"],
    [3.5 * 1024 ** 3, "en", "3.50 GB"],
  ])("%d in %s is %s", (bytes, locale, text) => {
    expect(formatBytes(bytes, locale).replace(/\u00a0/g, " ")).toBe(text);
  });

  it("writes rates with /s, and without the blank for the sidebar", () => {
    expect(formatRate(2048, "en")).toBe("2.0 KB/s");
    expect(formatRate(2048, "en", false)).toBe("2.0KB/s");
  });
});

describe("route names", () => {
  const lines = new Map([["line-1", "东京 01"]]);
  it.each([
    { chains: ["line-1", "CORVANE"], name: "东京 01" },
    { chains: ["HK-relay", "CORVANE"], name: "HK-relay" },
    { chains: [], name: "直连" },
    { chains: ["direct"], name: "直连" },
    { chains: ["CORVANE"], name: "自动选择" },
    { chains: ["inner", "outer", "GLOBAL"], name: "outer → inner" },
  ])("$chains", ({ chains, name }) => {
    expect(routeName(chains, lines)).toBe(name);
  });
});

describe("chart window", () => {
  const points: Sample[] = [0, 10, 20, 30, 40, 50].map((s) => ({ time: s * 1000, upload: s, download: s }));

  it("takes one sample before the left edge and up to two after the right one", () => {
    expect(visibleSamples(points, 15_000, 25_000).map((p) => p.time)).toEqual([10_000, 20_000, 30_000, 40_000]);
    expect(visibleSamples(points, 35_000, 60_000).map((p) => p.time)).toEqual([30_000, 40_000, 50_000]);
    expect(visibleSamples(points, 55_000, 60_000)).toEqual([]);
  });

  it("ends at the last sample when stopped and just behind now while running", () => {
    expect(rightEdge(points, false, 99_000)).toBe(50_000);
    expect(rightEdge(points, true, 99_000)).toBe(97_000);
    expect(rightEdge([], false, 99_000)).toBe(99_000);
  });

  it("puts ticks at quarters of the range and drops those past the right edge", () => {
    expect(timeTicks(0, 60_000, 60_000)).toEqual([0, 15_000, 30_000, 45_000, 60_000]);
    expect(timeTicks(0, 50_000, 60_000)).toEqual([0, 15_000, 30_000, 45_000]);
  });

  it("rounds the rate axis up from 1.15 times the highest shown rate, ignoring hidden series", () => {
    const samples: Sample[] = [{ time: 1, upload: 100_000, download: 3000 }];
    expect(rateCeiling(samples, 0, 2, { upload: true, download: true })).toBe(200_000);
    expect(rateCeiling(samples, 0, 2, { upload: false, download: true })).toBe(5000);
    expect(rateCeiling([], 0, 2, { upload: true, download: true })).toBe(2000);
  });
});
