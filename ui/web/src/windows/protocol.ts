// What the main window and the two support windows say to each other.
import type { Rect } from "./placement";

export const MENU_WINDOW_LABEL = "support-player-menu-cached";
export const MENU_WINDOW_URL = "index.html?supportMenu=warm";
export const MEDIA_WINDOW_LABEL = "support-player-prepared";
export const MEDIA_WINDOW_URL = "index.html?player=video&warm=1";

// The reactions a message's menu offers at its top, in the menu window and the page's own menu.
export const QUICK_REACTIONS = ["❤️", "👍", "👎", "🔥", "🥰", "👏", "😁"] as const;

export type MenuIcon = "reply" | "copy" | "image" | "video" | "download" | "file";

export interface MenuAction {
  id: string;
  // A source text: the menu window translates it into its own language.
  label: string;
  icon: MenuIcon | string;
}

export interface MenuRequest {
  x: number;
  y: number;
  selected?: string | null;
  actions: MenuAction[];
}

export type MenuResult = { emoji: string } | { action: string };

export type MediaKind = "image" | "video";

export interface MediaRequest {
  kind: MediaKind;
  attachment: string;
  name: string;
  local?: unknown;
  origin?: Rect | null;
  src?: string | null;
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// A rectangle from outside the page (an event payload, the page address): anything but four
// finite numbers counts as none.
export function readRect(value: unknown): Rect | null {
  if (typeof value !== "object" || value === null) return null;
  const { left, top, width, height } = value as Record<string, unknown>;
  if (!isNumber(left) || !isNumber(top) || !isNumber(width) || !isNumber(height)) return null;
  return { left, top, width, height };
}

export function readMenuResult(value: unknown): MenuResult | null {
  if (typeof value !== "object" || value === null) return null;
  const { emoji, action } = value as Record<string, unknown>;
  if (typeof emoji === "string" && emoji !== "") return { emoji };
  if (typeof action === "string" && action !== "") return { action };
  return null;
}
