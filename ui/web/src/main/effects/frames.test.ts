import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDocumentHidden } from "../../test/visibility";
import { startFrames } from "./frames";

// Animation frames that run only when the test says so, and an intersection observer the test
// moves on and off screen.
let queued = new Map<number, FrameRequestCallback>();
let nextId = 1;
let observed: ((entries: { isIntersecting: boolean }[]) => void) | null = null;

function runFrame(): number {
  const batch = [...queued.values()];
  queued = new Map();
  for (const callback of batch) callback(performance.now());
  return batch.length;
}

function scroll(onScreen: boolean) {
  observed?.([{ isIntersecting: onScreen }]);
}

beforeEach(() => {
  queued = new Map();
  observed = null;
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    queued.set(nextId, callback);
    return nextId++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => queued.delete(id));
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(callback: (entries: { isIntersecting: boolean }[]) => void) {
        observed = callback;
      }
      observe() {}
      disconnect() {
        observed = null;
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
