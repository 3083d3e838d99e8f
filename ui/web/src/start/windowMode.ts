export type WindowMode = "main" | "support-menu" | "media-viewer";

export const SUPPORT_MENU_CLASSES = ["support-overlay-document", "support-menu-document"] as const;

// The mode is read once from the page address and never changes for the life of the page.
export function windowModeFrom(search: string): WindowMode {
  const query = new URLSearchParams(search);
  if (query.has("supportMenu")) return "support-menu";
  const player = query.get("player");
  if (player === "video" || player === "image") return "media-viewer";
  return "main";
}
