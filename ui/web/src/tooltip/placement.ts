export const TOOLTIP_MARGIN_PX = 8;
const ROOM_BELOW_EXTRA_PX = 12;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

// Centred under the target, kept inside the window; above the target when there is no room
// below, but never above the window's top margin.
export function placeTooltip(target: Box, tooltip: Size, viewport: Size): { left: number; top: number } {
  const centred = target.left + target.width / 2 - tooltip.width / 2;
  const rightmost = viewport.width - TOOLTIP_MARGIN_PX - tooltip.width;
  const left = Math.max(TOOLTIP_MARGIN_PX, Math.min(centred, rightmost));
  const bottom = target.top + target.height;
  const spaceBelow = viewport.height - bottom;
  const top =
    spaceBelow > tooltip.height + ROOM_BELOW_EXTRA_PX
      ? bottom + TOOLTIP_MARGIN_PX
      : Math.max(TOOLTIP_MARGIN_PX, target.top - TOOLTIP_MARGIN_PX - tooltip.height);
  return { left, top };
}
