import type { Locale } from "./language";

export type CountKind = "items" | "connections" | "servers" | "rules" | "protocols";

export function formatNumber(value: number, locale: string, fractionDigits?: number): string {
  const options: Intl.NumberFormatOptions =
    fractionDigits === undefined
      ? {}
      : { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits };
  return new Intl.NumberFormat(locale, options).format(value);
}

// Amounts travel as integer cents; the display is always yuan with two decimals.
export function formatYuan(cents: number, locale: string): string {
  return `¥${formatNumber(cents / 100, locale, 2)}`;
}

const CHINESE_UNITS: Record<CountKind, string> = {
  items: "条",
  connections: "个连接",
  servers: "条线路",
  rules: "条规则",
  protocols: "种协议",
};

const RUSSIAN_FORMS: Record<CountKind, readonly [one: string, few: string, many: string]> = {
  items: ["запись", "записи", "записей"],
  connections: ["соединение", "соединения", "соединений"],
  servers: ["сервер", "сервера", "серверов"],
  rules: ["правило", "правила", "правил"],
  protocols: ["протокол", "протокола", "протоколов"],
};

const ENGLISH_SINGULAR: Record<CountKind, string> = {
  items: "item",
  connections: "connection",
  servers: "server",
  rules: "rule",
  protocols: "protocol",
};

export function formatCount(value: number, locale: string, kind: CountKind = "items"): string {
  const number = formatNumber(value, locale);
  const language = locale.split("-")[0];
  if (language === "zh") return `${number} ${CHINESE_UNITS[kind]}`;
  if (language === "ru") {
    const [one, few, many] = RUSSIAN_FORMS[kind];
    const form = new Intl.PluralRules(locale).select(value);
    return `${number} ${form === "one" ? one : form === "few" ? few : many}`;
  }
  return `${number} ${value === 1 ? ENGLISH_SINGULAR[kind] : kind}`;
}

function sameDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
  );
}

// Message times read as a chat does: the clock for today, "yesterday" and the clock for the
// day before, the full date otherwise. Days are those of the local time zone.
export function formatMessageTime(seconds: number, locale: Locale | string, now: Date = new Date()): string {
  const time = new Date(seconds * 1000);
  const clock = new Intl.DateTimeFormat(locale, {
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(time);
  if (sameDay(time, now)) return clock;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(time, yesterday)) {
    const word = new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(-1, "day");
    return `${word} ${clock}`;
  }
  return new Intl.DateTimeFormat(locale, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(time);
}
