// The frame loop of the page's drawings. A drawing costs a core's share for every frame it paints,
// so frames run only while the document is visible and the drawing's element is on screen; when
// motion is unwanted it paints one frame and then only when asked to (a resize, new input).

export interface Frames {
  // Paint one more frame, also when still; for changes that leave the last picture stale.
  invalidate(): void;
  stop(): void;
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function startFrames(target: Element, paint: (now: number) => void, still: boolean): Frames {
  let request = 0;
  let stopped = false;
  let onScreen = typeof IntersectionObserver !== "function";
  let pending = true; // a still drawing's frame not painted yet
  const visible = () => document.visibilityState !== "hidden";

  const tick = (now: number) => {
    request = 0;
    pending = false;
    paint(now);
    schedule();
  };
  const schedule = () => {
    if (stopped || request || !visible() || !onScreen || (still && !pending)) return;
    request = requestAnimationFrame(tick);
  };
  const unschedule = () => {
    if (request) cancelAnimationFrame(request);
    request = 0;
  };
  const changed = () => (visible() && onScreen ? schedule() : unschedule());

  const observer =
    typeof IntersectionObserver === "function"
      ? new IntersectionObserver((entries) => {
          onScreen = entries[entries.length - 1]!.isIntersecting;
          changed();
        })
      : null;
  observer?.observe(target);
  document.addEventListener("visibilitychange", changed);
  schedule();

  return {
    invalidate() {
      pending = true;
      schedule();
    },
    stop() {
      stopped = true;
      unschedule();
      observer?.disconnect();
      document.removeEventListener("visibilitychange", changed);
    },
  };
}
