// The kernel log and the client's connection events as a list the user can read: one entry per
// line (a panic with its trace is one entry), newest first, with the kernel's and the client's
// implementation names replaced by the names the user knows.

export interface LogEntry {
  raw: string;
  details?: string;
  timestamp?: string;
  time: string;
  level: string;
  message: string;
  key: string;
}

export interface LineName {
  id: string;
  name: string;
}

export interface EntryContext {
  locale: string;
  nodes: readonly LineName[];
  // The brand name, already translated; empty counts as the generic client name.
  applicationName: string;
  // Shown after the application name for the client's own rule sets, already translated.
  domainRulesLabel: string;
  ipRulesLabel: string;
  // The page's translation: the client's own lines are written in Chinese and read in the
  // user's language.
  translate?: (text: string) => string;
}

export const LEVEL_FILTERS = ["all", "error", "warning", "info", "debug"] as const;
export type LevelFilter = (typeof LEVEL_FILTERS)[number];

const TERMINAL_COLOURS = /\u001b\[[0-9;]*m/g;
const BLOCK_START = /^(?:panic:|fatal error:)/;
const ENTRY_START = /^(?:time=|timestamp_ms=|\[?\d{4}-\d{2}-\d{2}[T ])/;

interface Piece {
  raw: string;
  details?: string[];
}

// Lines of the log text; a panic or fatal error takes the following lines as its details until
// a line starts a normal entry again.
export function splitLog(text: string): { raw: string; details?: string }[] {
  const pieces: Piece[] = [];
  let block: Piece | null = null;
  for (const line of text.replace(TERMINAL_COLOURS, "").split(/\r?\n/)) {
    if (block && !ENTRY_START.test(line)) {
      block.details!.push(line);
      continue;
    }
    block = null;
    if (line.trim() === "") continue;
    if (BLOCK_START.test(line)) {
      block = { raw: line, details: [] };
      pieces.push(block);
    } else {
      pieces.push({ raw: line });
    }
  }
  return pieces.map((piece) => {
    if (!piece.details) return { raw: piece.raw };
    const details = piece.details.join("\n").replace(/\s+$/, "");
    return details === "" ? { raw: piece.raw } : { raw: piece.raw, details };
  });
}

const QUOTED_TIME = /(?:^|\s)time="([^"]*)"/;
const LEADING_TIME = /^\[?(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)/;
const TIMESTAMP_MS = /(?:^|\s)timestamp_ms=(\d{13})(?!\d)/;
const LEVEL_FIELD = /(?:^|[\s,{])level[=:]\s*"?([A-Za-z]+)/;
const LEVEL_WORDS = ["error", "fatal", "warn", "warning", "info", "debug", "trace"];
const MESSAGE_FIELD = /(?:^|\s)msg="((?:[^"\\]|\\.)*)"/;

function timestampOf(line: string): string | undefined {
  const quoted = QUOTED_TIME.exec(line);
  if (quoted) return quoted[1];
  const leading = LEADING_TIME.exec(line);
  if (leading) return leading[1];
  const millis = TIMESTAMP_MS.exec(line);
  if (millis) {
    const date = new Date(Number(millis[1]));
    if (!Number.isNaN(date.getTime())) return date.toISOString();
  }
  return undefined;
}

function levelOf(line: string): string {
  let word = LEVEL_FIELD.exec(line)?.[1];
  if (!word) word = LEVEL_WORDS.find((candidate) => new RegExp(`\\b${candidate}\\b`, "i").test(line));
  if (!word) word = BLOCK_START.test(line) ? "error" : "info";
  word = word.toLowerCase();
  if (word === "warn") return "warning";
  if (word === "fatal") return "error";
  return word;
}

function messageOf(line: string): string {
  const quoted = MESSAGE_FIELD.exec(line);
  if (!quoted) return line;
  return quoted[1]!.replace(/\\"/g, '"').replace(/\\n/g, "\n");
}

// Milliseconds of a timestamp, or NaN. Fractions beyond milliseconds (the kernel writes
// nanoseconds) are cut, since the date parser does not take them everywhere.
export function timestampMillis(timestamp: string | undefined): number {
  if (!timestamp) return Number.NaN;
  const trimmed = timestamp.trim().replace(/^(\d{4}-\d{2}-\d{2}) (\d)/, "$1T$2").replace(/([.,])(\d{3})\d+/, ".$2").replace(",", ".");
  return Date.parse(trimmed);
}

export function displayTime(timestamp: string | undefined, locale: string): string {
  const millis = timestampMillis(timestamp);
  if (Number.isNaN(millis)) return "—";
  return new Date(millis).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

// Word edges of the names below: a name glued to a word character, ".", "/", ":", "@" or "-"
// is part of something else (a path, a host, another identifier) and stays.
const edge = (pattern: string) => new RegExp(`(?<![\\w./:@-])(?:${pattern})(?![\\w./:@-])`, "gi");
const KERNEL_NAMES = edge("clash|rezoz[ -]avudi|mihomo");
const CLIENT_DOMAIN_RULES = edge("corvane-local-domains");
const CLIENT_IP_RULES = edge("corvane-local-ips");
const CLIENT_NAME = edge("corvane");
const BRACKETED_LINE = /using (?:CORVANE|GLOBAL|selected|automatic)\s*\[([^\]\n]*)\]/gi;
const TRAILING_LINE = /using (\S+)$/;
// "[Proxy] CORVANE selected <line id>": the group's choice, named by id.
const SELECTED_LINE = /\bselected (\S+)$/;
// The client's own connection events and start-up timings; their words have rows of their own.
const CLIENT_OWN_LINE = /^\[(?:客户端|启动耗时)\] /;
const CONTROLLER_ANNOUNCEMENT = /\bRESTful API (?:pipe|unix) listening at:/i;

export function rewriteMessage(message: string, context: EntryContext): string {
  const names = new Map(context.nodes.map((node) => [node.id, node.name]));
  const application = context.applicationName || "客户端";
  if (CLIENT_OWN_LINE.test(message)) return context.translate ? context.translate(message) : message;
  return message
    .replace(BRACKETED_LINE, (_, id: string) => `using ${names.get(id) ?? id}`)
    .replace(TRAILING_LINE, (whole, id: string) => (names.has(id) ? `using ${names.get(id)}` : whole))
    .replace(SELECTED_LINE, (whole, id: string) => (names.has(id) ? `selected ${names.get(id)}` : whole))
    .replace(KERNEL_NAMES, "pelk")
    .replace(CLIENT_DOMAIN_RULES, () => `${application}${context.domainRulesLabel}`)
    .replace(CLIENT_IP_RULES, () => `${application}${context.ipRulesLabel}`)
    .replace(CLIENT_NAME, () => application);
}

// Newest first: the text's order reversed, then the entries that carry a time ordered by it
// within the places they hold, so entries without one keep their order among each other.
function newestFirst(entries: LogEntry[]): LogEntry[] {
  const reversed = [...entries].reverse();
  const timed: { entry: LogEntry; millis: number; position: number }[] = [];
  reversed.forEach((entry, position) => {
    const millis = timestampMillis(entry.timestamp);
    if (!Number.isNaN(millis)) timed.push({ entry, millis, position });
  });
  const slots = timed.map((item) => item.position);
  const sorted = [...timed].sort((a, b) => b.millis - a.millis || a.position - b.position);
  sorted.forEach((item, index) => (reversed[slots[index]!] = item.entry));
  return reversed;
}

export function buildEntries(text: string, context: EntryContext): LogEntry[] {
  const entries: LogEntry[] = [];
  for (const piece of splitLog(text)) {
    const timestamp = timestampOf(piece.raw);
    const level = levelOf(piece.raw);
    const message = rewriteMessage(messageOf(piece.raw), context);
    if ((level === "info" || level === "debug" || level === "trace") && CONTROLLER_ANNOUNCEMENT.test(message)) continue;
    const entry: LogEntry = { raw: piece.raw, time: displayTime(timestamp, context.locale), level, message, key: "" };
    if (piece.details !== undefined) entry.details = piece.details;
    if (timestamp !== undefined) entry.timestamp = timestamp;
    entries.push(entry);
  }
  const ordered = newestFirst(entries);
  const seen = new Map<string, number>();
  for (const entry of ordered) {
    const count = seen.get(entry.raw) ?? 0;
    seen.set(entry.raw, count + 1);
    entry.key = `${entry.raw}\u0000${count}`;
  }
  return ordered;
}

export function filterEntries(entries: readonly LogEntry[], level: LevelFilter, search: string): LogEntry[] {
  const wanted = search.trim().toLowerCase();
  return entries.filter((entry) => {
    if (level !== "all" && entry.level !== level) return false;
    if (wanted === "") return true;
    return `${entry.message}\n${entry.details ?? ""}`.toLowerCase().includes(wanted);
  });
}

// The shown entries as text to copy: one line per entry, details on the lines after it.
export function copyText(entries: readonly LogEntry[]): string {
  return entries
    .map((entry) => {
      const head = `${entry.timestamp ?? entry.time} [${entry.level.toUpperCase()}] ${entry.message}`;
      return entry.details ? `${head}\n${entry.details}` : head;
    })
    .join("\n");
}
