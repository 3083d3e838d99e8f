const TARGET_SELECTOR = 'button, [role="button"], a[aria-label], [data-tooltip]';

export function tooltipTarget(from: EventTarget | null): HTMLElement | null {
  if (!(from instanceof Element)) return null;
  const found = from.closest(TARGET_SELECTOR);
  return found instanceof HTMLElement ? found : null;
}

export function tooltipText(target: Element): string {
  return target.getAttribute("data-tooltip") ?? target.getAttribute("title") ?? target.getAttribute("aria-label") ?? "";
}

// Only controls that show a picture get the instant tooltip; a control that shows its own text needs
// an explicit title or data-tooltip for one.
export function wantsTooltip(target: Element): boolean {
  // A picture of any kind: an icon, an image, or one drawn in markup (initials for an avatar).
  if (!target.querySelector('svg, img, [role="img"]')) return false;
  if (target.getAttribute("aria-hidden") === "true") return false;
  const ownText = (target.textContent ?? "").trim() !== "";
  if (ownText && !target.hasAttribute("title") && !target.hasAttribute("data-tooltip")) return false;
  return tooltipText(target).trim() !== "";
}
