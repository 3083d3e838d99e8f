import { formatCount } from "./format";
import { localeOf, type Language } from "./language";
import { TABLE } from "./table";

// Labels that interface libraries render on their own, in English, whatever the language.
const LIBRARY_LABELS = new Map<string, string>([
  ["Close", "关闭"],
  ["Previous slide", "上一页"],
  ["Next slide", "下一页"],
]);

// Placeholder values that are themselves display texts and so get translated too.
const TRANSLATED_PLACEHOLDERS = new Set(["type", "mode", "label", "action", "error"]);

const ERROR_PREFIX = "Error: ";
const COUNT_TEXT = /^(\d+) 条$/;
const LABEL_SEPARATORS = ["：", ": "] as const;

interface Template {
  source: string;
  pattern: RegExp;
  names: string[];
}

const english = new Map<string, string>();
const russian = new Map<string, string>();
const reverse = new Map<string, string>();
const templates: Template[] = [];

const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;

function escapePattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function buildTemplate(source: string): Template | null {
  const names: string[] = [];
  const pieces: string[] = [];
  let last = 0;
  for (const match of source.matchAll(PLACEHOLDER)) {
    pieces.push(escapePattern(source.slice(last, match.index)));
    names.push(match[1] ?? "");
    last = match.index + match[0].length;
  }
  if (names.length === 0) return null;
  pieces.push(escapePattern(source.slice(last)));
  return { source, names, pattern: new RegExp(`^${pieces.join("([\\s\\S]+?)")}$`) };
}

function literalLength(source: string): number {
  return source.replace(PLACEHOLDER, "").length;
}

for (const [source, en, ru] of TABLE) {
  english.set(source, en);
  russian.set(source, ru);
  reverse.set(en, source);
  const template = buildTemplate(source);
  if (template) templates.push(template);
}
// Array.prototype.sort is stable, so rows of equal length keep the table order.
templates.sort((a, b) => literalLength(b.source) - literalLength(a.source));

function fill(translation: string, values: Map<string, string>): string {
  return translation.replace(PLACEHOLDER, (whole, name: string) => values.get(name) ?? whole);
}

export function translate(input: string, language: Language): string {
  let text = LIBRARY_LABELS.get(input) ?? input;
  if (language === "zh-CN") return text;

  while (text.startsWith(ERROR_PREFIX)) text = text.slice(ERROR_PREFIX.length);

  const map = language === "ru" ? russian : english;
  const direct = map.get(reverse.get(text) ?? text);
  if (direct) return direct;

  const count = COUNT_TEXT.exec(text);
  if (count) return formatCount(Number(count[1]), localeOf(language), "items");

  for (const separator of LABEL_SEPARATORS) {
    const at = text.indexOf(separator);
    if (at <= 0) continue;
    const label = map.get(text.slice(0, at + separator.length));
    if (label) return `${label} ${translate(text.slice(at + separator.length), language)}`;
  }

  for (const template of templates) {
    const match = template.pattern.exec(text);
    if (!match) continue;
    const values = new Map<string, string>();
    template.names.forEach((name, index) => {
      if (values.has(name)) return;
      const part = match[index + 1] ?? "";
      values.set(name, TRANSLATED_PLACEHOLDERS.has(name) ? translate(part, language) : part);
    });
    return fill(map.get(template.source) || template.source, values);
  }
  return text;
}

// A text from outside (an operator's title) in the language when the table has a row for the whole
// of it, else unchanged: such a text is never read as a template, whose pieces it may happen to
// contain ("年付立减 50 元" is no amount of yuan).
export function translateWhole(input: string, language: Language): string {
  if (language === "zh-CN") return input;
  const map = language === "ru" ? russian : english;
  return map.get(reverse.get(input) ?? input) || input;
}
