import { readRect, type MediaRequest } from "./protocol";

export const DEFAULT_MEDIA_NAME = "媒体预览";

// The origin travels in the page address as JSON; text that does not parse, or parses to anything
// but a rectangle, gives no origin rather than a broken animation.
export function originFromQuery(text: string | null): MediaRequest["origin"] {
  if (text === null || text === "") return null;
  try {
    return readRect(JSON.parse(text));
  } catch {
    return null;
  }
}

// A request opened straight from the page address (a window made for one medium, not warmed).
export function requestFromQuery(search: string): MediaRequest | null {
  const query = new URLSearchParams(search);
  if (query.has("warm")) return null;
  return {
    kind: query.get("player") === "image" ? "image" : "video",
    attachment: query.get("attachment") ?? "",
    name: query.get("name") || DEFAULT_MEDIA_NAME,
    local: query.get("local") ?? undefined,
    origin: originFromQuery(query.get("origin")),
    src: null,
  };
}

// A request as it arrives in an event from the main window.
export function readMediaRequest(value: unknown): MediaRequest | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  return {
    kind: raw.kind === "image" ? "image" : "video",
    attachment: typeof raw.attachment === "string" ? raw.attachment : "",
    name: typeof raw.name === "string" && raw.name !== "" ? raw.name : DEFAULT_MEDIA_NAME,
    local: raw.local,
    origin: readRect(raw.origin),
    src: typeof raw.src === "string" && raw.src !== "" ? raw.src : null,
  };
}
