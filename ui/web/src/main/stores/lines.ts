// The account's lines as the connection store lists them, and the rules for which of them can
// be chosen.
export interface LineSummary {
  id: string;
  name: string;
  protocol: string;
  engine: string;
}

export const AUTOMATIC = "automatic";
export const AUTOMATIC_NAME = "自动选择";

// Names a subscription uses to carry its dates, remaining traffic or reset time as a line.
const NOTICE_CHINESE =
  /^(?:\p{Nd}{4}[-/.年]\p{Nd}{1,2}[-/.月]\p{Nd}{1,2}|(?:(?:套餐|订阅)?(?:剩余(?:流量|时间|天数)|到期(?:时间|日期)?|重置(?:时间|日期)?)|距离(?:下次)?重置|流量(?:剩余|重置)|有效期|过期时间))/u;
const NOTICE_ENGLISH =
  /^(?:remaining\s+(?:traffic|time|days)|(?:traffic|data)\s+(?:left|remaining)|expire[sd]?|expiry|reset(?:\s+(?:time|date|in))?)[\s:：]/iu;

export function isNoticeLine(name: string): boolean {
  const rest = name.trim().replace(/^[^\p{L}\p{N}]+/u, "");
  return NOTICE_CHINESE.test(rest) || NOTICE_ENGLISH.test(rest);
}

export function withoutNotices<T extends { name: string }>(lines: readonly T[]): T[] {
  return lines.filter((line) => !isNoticeLine(line.name));
}

// The selection a stored id leads to against a list.
export function pickId(id: string | null | undefined, lines: readonly LineSummary[]): string {
  if (lines.length > 0 && (!id || id === AUTOMATIC)) return AUTOMATIC;
  if (id && lines.some((line) => line.id === id)) return id;
  return lines[0]?.id ?? "";
}

// Automatic selection leaves out native lines unless they are all there is, and keeps to lines
// the local kernel runs.
export function automaticCandidates(lines: readonly LineSummary[]): LineSummary[] {
  const usable = lines.filter((line) => line.protocol !== "vexpath");
  return (usable.length > 0 ? usable : [...lines]).filter((line) => line.engine === "pelk");
}

export function selectable(id: string, lines: readonly LineSummary[]): boolean {
  return (id === AUTOMATIC && lines.length > 0) || (id !== "" && lines.some((line) => line.id === id));
}
