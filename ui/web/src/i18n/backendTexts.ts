// The user-facing texts of the C++ backend, read from its sources for the translation coverage
// test: every string literal with a Chinese character in a source file of a subsystem folder
// (tests, test helpers and fakes left out). A literal ending in a line break is a log line and
// never reaches a window. "{}" and "{name}" placeholders of the C++ formatting stand for values.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

export const BACKEND_FOLDERS = ["app", "base", "engine", "lines", "network", "operator", "platform", "settings", "storage", "ui/description", "updates"];

const HAN = /\p{Script=Han}/u;
const SKIPPED_FOLDERS = new Set(["testing", "fakes", "testdata", "node_modules", "test_bridge"]);

// Files whose Chinese never reaches the page's translation.
export const BACKEND_EXEMPT = new Map<string, string>([
  ["app/tray.h", "the tray's own labels, with their English and Russian beside them"],
  ["engine/protocols.cpp", "the protocol table as JSON data; its note has a row of its own"],
  ["platform/shell/shell_smoke_main.cpp", "a development program's window"],
  ["ui/description/description.cpp", "the product name, which stays as it is in every language"],
  ["lines/node.cpp", "words that recognise information entries among a subscription's lines, never shown"],
  ["engine/lifecycle.cpp", "the start-up timing line of the log"],
]);

// Single texts that are names rather than display texts.
export const BACKEND_EXEMPT_TEXTS = new Map<string, string>([
  ["已结束上次运行遗留的内核进程 ", "a line of the kernel's start-up log"],
  ["内核进程记录无效，已丢弃：", "a line of the kernel's start-up log"],
  ["内核进程记录所指的程序不是本客户端的内核，已丢弃：", "a line of the kernel's start-up log"],
  ["取消", "a word that recognises a cancelled latency test among error texts, never shown"],
  ["超时", "a word that recognises a timed-out latency test among error texts, never shown"],
]);

export interface BackendText {
  file: string;
  text: string;
}

function sourceFiles(dir: string): string[] {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return SKIPPED_FOLDERS.has(entry.name) ? [] : sourceFiles(path);
    return /\.(cpp|h)$/.test(entry.name) && !/_test(_support)?\.(cpp|h)$/.test(entry.name) && !/^test_/.test(entry.name)
      ? [path]
      : [];
  });
}

const ESCAPES: Record<string, string> = { n: "\n", t: "\t", r: "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0" };

// The string literals of one C++ source: ordinary and raw, comments and character literals
// skipped, adjacent literals joined as the compiler joins them.
export function cppStringLiterals(source: string): string[] {
  const out: string[] = [];
  let joining = false;
  let i = 0;
  const push = (text: string) => {
    if (joining && out.length > 0) out[out.length - 1] += text;
    else out.push(text);
    joining = true;
  };
  while (i < source.length) {
    const c = source[i]!;
    if (c === "/" && source[i + 1] === "/") {
      i = source.indexOf("\n", i);
      if (i < 0) break;
      continue;
    }
    if (c === "/" && source[i + 1] === "*") {
      i = source.indexOf("*/", i + 2);
      if (i < 0) break;
      i += 2;
      continue;
    }
    if (/\s/.test(c)) {
      i += 1;
      continue;
    }
    if (c === "'" && !/[0-9A-Fa-f]/.test(source[i - 1] ?? "")) {
      i += 1;
      while (i < source.length && source[i] !== "'") i += source[i] === "\\" ? 2 : 1;
      i += 1;
      joining = false;
      continue;
    }
    if (c === "R" && source[i + 1] === '"' && !/\w/.test(source[i - 1] ?? "")) {
      const open = source.indexOf("(", i + 2);
      const delimiter = source.slice(i + 2, open);
      const close = source.indexOf(`)${delimiter}"`, open);
      push(source.slice(open + 1, close));
      i = close + delimiter.length + 2;
      continue;
    }
    if (c === '"') {
      let text = "";
      i += 1;
      while (i < source.length && source[i] !== '"') {
        if (source[i] === "\\") {
          const next = source[i + 1] ?? "";
          text += ESCAPES[next] ?? next;
          i += 2;
        } else {
          text += source[i];
          i += 1;
        }
      }
      i += 1;
      push(text);
      continue;
    }
    joining = false;
    i += 1;
  }
  return out;
}

export function backendTexts(root: string): BackendText[] {
  const found: BackendText[] = [];
  for (const folder of BACKEND_FOLDERS) {
    for (const file of sourceFiles(join(root, folder))) {
      const name = relative(root, file);
      if (BACKEND_EXEMPT.has(name)) continue;
      for (const text of cppStringLiterals(readFileSync(file, "utf8"))) {
        if (HAN.test(text) && !text.endsWith("\n") && !BACKEND_EXEMPT_TEXTS.has(text)) found.push({ file: name, text });
      }
    }
  }
  return found;
}

// A text as it is shown: each formatting placeholder filled with a plain value.
export function sampleOf(text: string): string {
  return text.replace(/\{[A-Za-z0-9_:]*\}/g, "0");
}
