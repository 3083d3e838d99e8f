// Animations of the support chat's media and menus: none at all when the system asks for reduced
// motion, and none where the page cannot animate (a test document).
export function reducedMotion(): boolean {
  try {
    return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

// Runs the keyframes on `element`; resolves when they end or are cancelled.
export function play(element: Element | null, keyframes: Keyframe[], options: KeyframeAnimationOptions): Promise<void> {
  if (!element || typeof (element as HTMLElement).animate !== "function") return Promise.resolve();
  const animation = (element as HTMLElement).animate(keyframes, options);
  return animation.finished.then(
    () => undefined,
    () => undefined,
  );
}
