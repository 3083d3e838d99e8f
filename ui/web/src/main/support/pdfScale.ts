// The PDF reader's scale: fitted to the whole page or to its width, or the user's own in steps.
export type PdfFit = "page" | "width" | "custom";

const MIN_FIT = 0.1;
const MAX_FIT = 4;
const STEP = 0.25;
const MIN_CUSTOM = 0.25;
const MAX_CUSTOM = 3;
const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function pdfScale(fit: "page" | "width", area: { width: number; height: number }, page: { width: number; height: number }): number {
  const width = Math.max(area.width - 40, 100);
  const height = Math.max(area.height - 32, 100);
  const scale = fit === "width" ? width / page.width : Math.min(width / page.width, height / page.height);
  return clamp(scale, MIN_FIT, MAX_FIT);
}

// One step up or down from the scale shown, onto the grid of steps.
export function stepScale(current: number, direction: 1 | -1): number {
  const steps = direction > 0 ? Math.floor(current / STEP + 1e-9) + 1 : Math.ceil(current / STEP - 1e-9) - 1;
  return clamp(steps * STEP, MIN_CUSTOM, MAX_CUSTOM);
}
