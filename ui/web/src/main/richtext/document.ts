// The operator's structured rich-text documents: a JSON text naming its format and version,
// holding a tree of nodes. Anything else is not a document and is read as Markdown.
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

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

export interface PlainOptions {
  // What an image without its own text reads as (the caller's language).
  imageAlt?: string;
  // What every Markdown image reads as, whatever its text; by default its text as above.
  markdownImage?: string;
}

const LINE_JOINED = new Set(["doc", "bulletList", "orderedList"]);

function plainOf(node: RichNode, imageAlt: string): string {
  if (node.type === "text") return typeof node.text === "string" ? node.text : "";
  if (node.type === "image") {
    const alt = nodeAttr(node, "alt");
    return typeof alt === "string" && alt !== "" ? alt : imageAlt;
  }
  const parts = childNodes(node).map((child) => plainOf(child, imageAlt));
  return parts.join(LINE_JOINED.has(node.type) ? "\n" : "");
}

// A node of the Markdown syntax tree, as far as its text goes.
interface MarkdownNode {
  type: string;
  value?: unknown;
  alt?: unknown;
  children?: MarkdownNode[];
}

const markdown = unified().use(remarkParse).use(remarkGfm);
// Blocks whose parts stand on lines of their own; inline parts run on in their line.
const MARKDOWN_LINES = new Set(["root", "blockquote", "list", "listItem", "table"]);
// Parts that hold nothing a reader sees: link targets, footnotes and rules.
const MARKDOWN_SILENT = new Set(["definition", "footnoteDefinition", "footnoteReference", "thematicBreak", "yaml"]);

function markdownPlain(node: MarkdownNode, options: Required<Pick<PlainOptions, "imageAlt">> & PlainOptions): string {
  if (MARKDOWN_SILENT.has(node.type)) return "";
  if (node.type === "image" || node.type === "imageReference") {
    if (options.markdownImage !== undefined) return options.markdownImage;
    return typeof node.alt === "string" && node.alt !== "" ? node.alt : options.imageAlt;
  }
  if (node.type === "break") return "\n";
  if (typeof node.value === "string") return node.value;
  const parts = (node.children ?? []).map((child) => markdownPlain(child, options)).filter((part) => part !== "");
  if (node.type === "tableRow") return parts.join(" ");
  return parts.join(MARKDOWN_LINES.has(node.type) ? "\n" : "");
}

// The text of a rich-text document or of Markdown for previews and searches: the words without
// the markers that format them (raw HTML stays, for the caller to strip); any other value
// unchanged.
export function plainText<T>(value: T, options: PlainOptions = {}): T | string {
  const imageAlt = options.imageAlt ?? IMAGE_FALLBACK_ALT;
  const doc = richDocument(value);
  if (doc) return plainOf(doc, imageAlt);
  if (typeof value !== "string") return value;
  return markdownPlain(markdown.parse(value) as MarkdownNode, { ...options, imageAlt });
}
