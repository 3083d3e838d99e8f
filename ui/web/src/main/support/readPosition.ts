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

// While a preview is open the list stays on the message that was first in view, by its place
// rather than the bottom, so messages that arrive meanwhile or a list that changes size move
// nothing the user was reading; after the preview closes it stays there a little longer, while
// focus returns and late layout settles, until the user scrolls.
export const PREVIEW_HOLD_MS = 1_800;

export interface Hold {
  anchor: ReadPosition;
  // When the hold began (only the user's actions after it end it) and when it ends; a hold
  // whose preview is still open never ends by itself.
  since: number;
  until: number;
}

// The hold of a list as it stands; null when it shows no message.
export function startHold(list: HTMLElement, now: number): Hold | null {
  const { id, offset } = positionOf(list);
  return id === 0 ? null : { anchor: { id, offset, bottom: false }, since: now, until: Number.POSITIVE_INFINITY };
}

// The preview closed: the hold lasts its last stretch.
export function releaseHold(hold: Hold | null, now: number): Hold | null {
  return hold && { ...hold, until: Math.min(hold.until, now + PREVIEW_HOLD_MS) };
}

// Where the list is held now, or null.
export function heldPosition(hold: Hold | null, now: number): ReadPosition | null {
  return hold !== null && now < hold.until ? hold.anchor : null;
}
