// Operator HTML (plan descriptions) turned into the Markdown the rich-text view renders. The
// HTML is parsed into an inert document (nothing loads or runs there) and only text, headings,
// blocks, lists, emphasis, rules, table rows, https links and https images survive; the text
// itself is escaped, so nothing the operator wrote as text turns into markup.

const MAX_INPUT_CHARS = 200_000;
const REMOVED_WITH_CONTENT = /<(script|style|iframe|object|noscript|template)\b[^>]*>[\s\S]*?<\/\1\s*>/gi;
// An opening tag left without its end swallows the rest, as a browser would.
const UNCLOSED = /<(script|style|iframe|object|noscript|template)\b[\s\S]*$/i;
const ANY_TAG = /<\/?[a-zA-Z][^>]*>/;
const DROPPED = new Set([
  "script", "style", "iframe", "object", "embed", "noscript", "template", "svg", "math", "link", "meta", "input", "button", "form",
]);

// Every single line break between two non-empty lines becomes a Markdown hard break.
function hardBreaks(text: string): string {
  const lines = text.split("\n");
  for (let index = 0; index + 1 < lines.length; index += 1) {
    if (lines[index]!.trim() !== "" && lines[index + 1]!.trim() !== "") lines[index] = `${lines[index]!.trimEnd()}  `;
  }
  return lines.join("\n");
}

// An address as a Markdown destination: characters outside URLs encoded (escapes already in
// the address kept as they are), parentheses escaped so they cannot end the destination.
function destination(address: string): string {
  let encoded: string;
  try {
    encoded = encodeURI(address).replace(/%25([0-9A-Fa-f]{2})/g, "%$1");
  } catch {
    encoded = address;
  }
  return encoded.replace(/\(/g, "%28").replace(/\)/g, "%29");
}

// Brackets (escaped ones with their escape) out of a link's text or an image's description.
const noBrackets = (text: string) => text.replace(/\\?[[\]]/g, "");
const isHttps = (value: string | null): value is string => value !== null && /^https:\/\//i.test(value.trim());

// Characters that mean something to Markdown or to HTML wherever they stand.
const SPECIAL = /[\\`*_[\]<>&|~#]/g;
// What begins a list item, a rule or a heading underline only where a line begins, which the
// start of a text may be.
const BLOCK_MARK = /^(\s*)(\d+[.)]|[-+=])/;

// Operator text as Markdown shows it: as written, never as markup.
function escapeText(text: string): string {
  return text
    .replace(SPECIAL, "\\$&")
    .replace(BLOCK_MARK, (_, space: string, mark: string) => `${space}${mark.slice(0, -1)}\\${mark.slice(-1)}`);
}

function convert(node: Node): string {
  // White space in HTML text is one blank however it was laid out in the source; kept as it
  // was, indentation would read as a Markdown code block.
  if (node.nodeType === Node.TEXT_NODE) return escapeText((node.textContent ?? "").replace(/\s+/g, " "));
  if (node.nodeType !== Node.ELEMENT_NODE) return "";
  const element = node as Element;
  const tag = element.tagName.toLowerCase();
  if (DROPPED.has(tag)) return "";
  const inner = () => Array.from(element.childNodes, convert).join("");
  const heading = /^h([1-6])$/.exec(tag);
  if (heading) return `\n\n${"#".repeat(Number(heading[1]))} ${inner().replace(/\s+/g, " ").trim()}\n\n`;
  switch (tag) {
    case "br":
      return "  \n";
    case "p":
    case "div":
    case "section":
      return `\n\n${inner()}\n\n`;
    case "li":
      return `\n- ${inner().trim()}\n`;
    case "ul":
    case "ol":
      return `\n${inner()}\n`;
    case "tr":
      // A table's row is a line of its cells.
      return `\n${inner()}\n`;
    case "td":
    case "th":
      return ` ${inner().trim()} `;
    case "strong":
    case "b": {
      const text = inner();
      return text.trim() === "" ? text : `**${text}**`;
    }
    case "em":
    case "i": {
      const text = inner();
      return text.trim() === "" ? text : `*${text}*`;
    }
    case "hr":
      // "***" rather than "---": after the line-break collapse below, a dash rule would turn the
      // line before it into a heading.
      return "\n\n***\n\n";
    case "a": {
      const href = element.getAttribute("href");
      const text = inner();
      return isHttps(href) ? `[${noBrackets(text)}](${destination(href.trim())})` : text;
    }
    case "img": {
      const src = element.getAttribute("src");
      return isHttps(src) ? `\n\n![${noBrackets(escapeText(element.getAttribute("alt") ?? ""))}](${destination(src.trim())})\n\n` : "";
    }
    default:
      return inner();
  }
}

export function htmlToMarkdown(value: string): string {
  const input = value.slice(0, MAX_INPUT_CHARS).replace(REMOVED_WITH_CONTENT, "").replace(UNCLOSED, "");
  if (!ANY_TAG.test(input)) {
    const text = input.replace(/\r\n?/g, "\n").replace(/\n(?:[ \t]*\n)+/g, "\n").trim();
    return hardBreaks(text);
  }
  const doc = new DOMParser().parseFromString(input, "text/html");
  const markdown = convert(doc.body)
    .replace(/\r\n?/g, "\n")
    .replace(/^[ \t]+/gm, "")
    .replace(/([^ \n]) {2,}(?=[^ \n])/g, "$1 ")
    .replace(/\n{2,}/g, "\n")
    .trim();
  return hardBreaks(markdown);
}
