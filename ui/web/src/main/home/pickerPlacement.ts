// The line picker's full height, and the room kept free between it and the window's edge.
export const PICKER_HEIGHT_PX = 520;
export const PICKER_EDGE_PX = 20;

export type PickerSide = "top" | "bottom";

// Below the capsule when the whole picker fits there, else on the side with more room, so the
// list is never squeezed against the window's bottom while the room above stands empty.
export function pickerSide(trigger: { top: number; bottom: number }, windowHeight: number, wanted = PICKER_HEIGHT_PX): PickerSide {
  const below = windowHeight - trigger.bottom - PICKER_EDGE_PX;
  const above = trigger.top - PICKER_EDGE_PX;
  if (below >= wanted) return "bottom";
  return above > below ? "top" : "bottom";
}
