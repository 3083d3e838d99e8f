// The picker draws only the rows near the visible part of a category, so a category of several
// hundred emoji costs as many buttons as a short one.
export const EMOJI_PER_ROW = 8;
export const EMOJI_ROW_PX = 39;
export const EMOJI_HEADING_PX = 28;
// Two rows above the first visible one and enough below to fill the scroll area.
export const EMOJI_DRAWN = 88;
const ROWS_ABOVE = 2;

// The height of the box the drawn rows sit in: every row of the category, without the gap after
// the last one.
export function emojiGridHeight(count: number): number {
  return Math.ceil(count / EMOJI_PER_ROW) * EMOJI_ROW_PX - 3;
}

// The first drawn row for a scroll offset, and the slice of the list drawn from it.
export function emojiWindow(count: number, scrollTop: number): { firstRow: number; start: number; end: number } {
  const firstRow = Math.max(0, Math.floor((scrollTop - EMOJI_HEADING_PX) / EMOJI_ROW_PX) - ROWS_ABOVE);
  const start = Math.min(firstRow * EMOJI_PER_ROW, count);
  return { firstRow, start, end: Math.min(count, start + EMOJI_DRAWN) };
}
