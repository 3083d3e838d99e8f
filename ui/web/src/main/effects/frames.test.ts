import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDocumentHidden } from "../../test/visibility";
import { drawsOnProcessor, nextFrameTime, startFrames } from "./frames";

// Animation frames that run only when the test says so, and an intersection observer the test
// moves on and off screen.
let queued = new Map<number, FrameRequestCallback>();
let nextId = 1;
let observed = new Set<(entries: { isIntersecting: boolean }[]) => void>();

function runFrame(): number {
  const batch = [...queued.values()];
  queued = new Map();
  for (const callback of batch) callback(performance.now());
  return batch.length;
}

function scroll(onScreen: boolean) {
  for (const callback of observed) callback([{ isIntersecting: onScreen }]);
}

beforeEach(() => {
  queued = new Map();
  observed = new Set();
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    queued.set(nextId, callback);
    return nextId++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => queued.delete(id));
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(private readonly callback: (entries: { isIntersecting: boolean }[]) => void) {
        observed.add(callback);
      }
      observe() {}
      disconnect() {
        observed.delete(this.callback);
      }
    },
  );
});

afterEach(() => {
  setDocumentHidden(false);
  vi.unstubAllGlobals();
});

describe("drawing frames", () => {
  it("paint only while the document is visible and the element on screen, and resume on return", () => {
    const paint = vi.fn();
    const frames = startFrames(document.body, paint, false);
    scroll(true);
    runFrame();
    runFrame();
    expect(paint).toHaveBeenCalledTimes(2);

    setDocumentHidden(true);
    expect(runFrame()).toBe(0);
    setDocumentHidden(false);
    runFrame();
    expect(paint).toHaveBeenCalledTimes(3);

    scroll(false);
    expect(runFrame()).toBe(0);
    // Shown again while still scrolled away: nothing yet.
    setDocumentHidden(true);
    setDocumentHidden(false);
    expect(runFrame()).toBe(0);
    scroll(true);
    runFrame();
    expect(paint).toHaveBeenCalledTimes(4);

    frames.stop();
    expect(runFrame()).toBe(0);
    scroll(true);
    setDocumentHidden(true);
    setDocumentHidden(false);
    expect(runFrame()).toBe(0);
    expect(paint).toHaveBeenCalledTimes(4);
  });

  it("paint once when still, and once more only when asked, also after being hidden", () => {
    const paint = vi.fn();
    const frames = startFrames(document.body, paint, true);
    scroll(true);
    runFrame();
    expect(runFrame()).toBe(0);
    setDocumentHidden(true);
    setDocumentHidden(false);
    expect(runFrame()).toBe(0);
    expect(paint).toHaveBeenCalledTimes(1);

    // Asked while hidden: painted when shown, not before.
    setDocumentHidden(true);
    frames.invalidate();
    expect(runFrame()).toBe(0);
    setDocumentHidden(false);
    runFrame();
    expect(runFrame()).toBe(0);
    expect(paint).toHaveBeenCalledTimes(2);
    frames.stop();
  });
});

describe("paced drawing frames", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
  afterEach(() => vi.useRealTimers());

  // Runs the clock forward by `ms` in steps of a display frame, running the animation frames asked
  // for meanwhile.
  function advance(ms: number): void {
    for (let t = 0; t < ms; t += 1000 / 60) {
      vi.advanceTimersByTime(1000 / 60);
      runFrame();
    }
  }

  it("paint at their own rate, on the multiples of their interval, so rates that divide meet", () => {
    const fast: number[] = [];
    const slow: number[] = [];
    const a = startFrames(document.body, (now) => fast.push(now), false, 20);
    const b = startFrames(document.body, (now) => slow.push(now), false, 10);
    scroll(true);
    advance(2_000);
    // The first frame at once, then one per interval.
    expect(fast.length).toBeGreaterThanOrEqual(40);
    expect(fast.length).toBeLessThanOrEqual(42);
    expect(slow.length).toBeGreaterThanOrEqual(20);
    expect(slow.length).toBeLessThanOrEqual(22);
    // Every paced frame of the slower drawing falls in a frame of the faster one.
    const fastFrames = new Set(fast.slice(1));
    expect(slow.slice(1).every((t) => fastFrames.has(t))).toBe(true);
    a.stop();
    b.stop();
  });

  it("paint at once when asked, and not at all while hidden", () => {
    const paint = vi.fn();
    // Five a second: a frame at once, then one each 200 ms on the page's clock.
    const frames = startFrames(document.body, paint, false, 5);
    scroll(true);
    advance(100);
    expect(paint).toHaveBeenCalledTimes(1);
    frames.invalidate();
    advance(20);
    expect(paint).toHaveBeenCalledTimes(2);
    setDocumentHidden(true);
    advance(1_000);
    expect(paint).toHaveBeenCalledTimes(2);
    // Shown again: painting resumes within an interval and a half.
    setDocumentHidden(false);
    advance(300);
    expect(paint).toHaveBeenCalledTimes(3);
    frames.stop();
    advance(1_000);
    expect(paint).toHaveBeenCalledTimes(3);
  });

  it("wait for a multiple of the interval more than half an interval on", () => {
    expect(nextFrameTime(0, 10)).toBe(100);
    expect(nextFrameTime(40, 10)).toBe(100);
    expect(nextFrameTime(60, 10)).toBe(200);
    // A timer that fired a little early or late still leads to the following multiple.
    expect(nextFrameTime(99.9, 10)).toBe(200);
    expect(nextFrameTime(100.4, 10)).toBe(200);
    expect(nextFrameTime(250, 20)).toBe(300);
  });
});

describe("the renderer", () => {
  it("draws on the processor when its name says so or its probe draw takes milliseconds", () => {
    const cases: [string | null, number, boolean][] = [
      ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", 0.2, true],
      ["llvmpipe (LLVM 15.0.6, 256 bits)", 0.2, true],
      ["ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)", 0.2, true],
      ["ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)", 0.3, false],
      ["Apple GPU", 0.4, false],
      ["Apple GPU", 40, true],
      [null, 2.5, false],
      [null, 12, true],
    ];
    for (const [name, ms, software] of cases) expect(drawsOnProcessor(name, ms), `${name} ${ms}`).toBe(software);
  });
});
