// The operator's structured rich-text documents: a JSON text naming its format and version,
// holding a tree of nodes. Anything else is not a document and is read as Markdown.

export interface RichMark {
  type: string;
  attrs?: Record<string, unknown>;
}

export interface RichNode {
  type: string;
  content?: unknown;
  attrs?: Record<string, unknown>;
  text?: unknown;
  marks?: unknown;
}

const FORMATS = new Set(["corvane-richtext", "qentra-richtext"]);

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNode(value: unknown): value is RichNode {
  return isObject(value) && typeof value.type === "string";
}

// The document's root node, or null when the value is not a rich-text document.
export function richDocument(value: unknown): RichNode | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (!text.startsWith("{")) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(parsed) || typeof parsed.format !== "string" || !FORMATS.has(parsed.format)) return null;
  if (parsed.version !== 1) return null;
  const doc = parsed.doc;
  return isNode(doc) && doc.type === "doc" ? doc : null;
}

export function childNodes(node: RichNode): RichNode[] {
  return Array.isArray(node.content) ? node.content.filter(isNode) : [];
}

export function nodeMarks(node: RichNode): RichMark[] {
  return Array.isArray(node.marks) ? (node.marks.filter(isNode) as RichMark[]) : [];
}

export function nodeAttr(node: RichNode, name: string): unknown {
  return isObject(node.attrs) ? node.attrs[name] : undefined;
}

export const IMAGE_FALLBACK_ALT = "图片";

const LINE_JOINED = new Set(["doc", "bulletList", "orderedList"]);

function plainOf(node: RichNode): string {
  if (node.type === "text") return typeof node.text === "string" ? node.text : "";
  if (node.type === "image") {
    const alt = nodeAttr(node, "alt");
    return typeof alt === "string" && alt !== "" ? alt : IMAGE_FALLBACK_ALT;
  }
  const parts = childNodes(node).map(plainOf);
  return parts.join(LINE_JOINED.has(node.type) ? "\n" : "");
}

// The text of a rich-text document for previews and searches; any other value unchanged.
export function plainText<T>(value: T): T | string {
  const doc = richDocument(value);
  return doc ? plainOf(doc) : value;
}
