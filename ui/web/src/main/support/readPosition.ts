// Where the support chat's list was read to, kept for the session: the first visible message,
// its offset from the list's top, and whether the list was at its bottom.
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";

export interface ReadPosition {
  id: number;
  offset: number;
  bottom: boolean;
}

export const AT_BOTTOM: ReadPosition = { id: 0, offset: 0, bottom: true };
export const BOTTOM_PX = 40;
// A scroll counts as the user's own this long after their wheel, touch, pointer or key.
export const USER_SCROLL_MS = 800;

export function readPosition(): ReadPosition | null {
  try {
    const value = JSON.parse(readItem("session", STORAGE_KEYS.supportReadPosition) ?? "null") as Partial<ReadPosition> | null;
    if (!value || typeof value.id !== "number" || typeof value.offset !== "number" || typeof value.bottom !== "boolean") return null;
    return { id: value.id, offset: value.offset, bottom: value.bottom };
  } catch {
    return null;
  }
}

export function savePosition(position: ReadPosition): void {
  writeItem("session", STORAGE_KEYS.supportReadPosition, JSON.stringify(position));
}

// The position of a list: its first message whose bottom is below the list's top.
export function positionOf(list: HTMLElement): ReadPosition {
  const gap = list.scrollHeight - list.scrollTop - list.clientHeight;
  const top = list.getBoundingClientRect().top;
  for (const item of list.querySelectorAll<HTMLElement>("[data-message-id]")) {
    const rect = item.getBoundingClientRect();
    if (rect.bottom > top) return { id: Number(item.dataset.messageId), offset: rect.top - top, bottom: gap <= BOTTOM_PX };
  }
  return AT_BOTTOM;
}

// Puts the list back at `position`; false when its message is no longer there.
export function restorePosition(list: HTMLElement, position: ReadPosition | null): boolean {
  if (!position || position.bottom) {
    list.scrollTop = list.scrollHeight;
    return true;
  }
  const item = list.querySelector<HTMLElement>(`[data-message-id="${position.id}"]`);
  if (!item) return false;
  const now = item.getBoundingClientRect().top - list.getBoundingClientRect().top;
  list.scrollTop += now - position.offset;
  return true;
}
