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

export interface OriginRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// A medium grows out of its small copy in the chat, and shrinks back into it a little slower, so
// the eye can follow where it went.
export const GROW_MS = 160;
export const SHRINK_MS = 180;
export const MEDIA_EASING = "cubic-bezier(.22, .61, .36, 1)";

// The transform that puts a frame of `frame`'s size and place onto `origin`.
export function originTransform(frame: OriginRect, origin: OriginRect): string {
  const dx = origin.left + origin.width / 2 - (frame.left + frame.width / 2);
  const dy = origin.top + origin.height / 2 - (frame.top + frame.height / 2);
  return `translate(${dx}px, ${dy}px) scale(${origin.width / frame.width}, ${origin.height / frame.height})`;
}

export interface Motion {
  keyframes: Keyframe[];
  options: KeyframeAnimationOptions;
}

// The grow of a medium's frame from `origin` to where it stands, or its shrink back; null when it
// should not move: reduced motion, no known origin, or a frame or origin without a size yet.
export function originMotion(direction: "grow" | "shrink", frame: OriginRect, origin: OriginRect | null, reduced: boolean): Motion | null {
  if (reduced || !origin || !(frame.width > 0 && frame.height > 0 && origin.width > 0 && origin.height > 0)) return null;
  const away = { transform: originTransform(frame, origin) };
  const home = { transform: "none" };
  return direction === "grow"
    ? { keyframes: [away, home], options: { duration: GROW_MS, easing: MEDIA_EASING } }
    : { keyframes: [home, away], options: { duration: SHRINK_MS, easing: MEDIA_EASING, fill: "forwards" } };
}
