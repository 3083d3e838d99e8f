import { formatNumber } from "../../i18n/format";

// Bytes for a locale: B without decimals, KB and MB with one, GB with two; `blank` puts a space
// between number and unit.
export function formatBytes(value: number, locale: string, blank = true): string {
  const bytes = Number.isFinite(value) ? Math.max(0, value) : 0;
  const [amount, digits, unit] =
    bytes < 1024
      ? [bytes, 0, "B"]
      : bytes < 1024 ** 2
        ? [bytes / 1024, 1, "KB"]
        : bytes < 1024 ** 3
          ? [bytes / 1024 ** 2, 1, "MB"]
          : [bytes / 1024 ** 3, 2, "GB"];
  return `${formatNumber(digits === 0 ? Math.round(amount) : amount, locale, digits)}${blank ? " " : ""}${unit}`;
}

export function formatRate(value: number, locale: string, blank = true): string {
  return `${formatBytes(value, locale, blank)}/s`;
}

// The name of the route a connection takes: the client's line when the chain names one, direct
// when it goes direct, else the kernel's own group names without the client's wrapper groups.
const WRAPPERS = new Set(["CORVANE", "GLOBAL", "AUTOMATIC", "自动选择"]);

export function routeName(chains: readonly string[], lines: ReadonlyMap<string, string>): string {
  for (const entry of chains) {
    const name = lines.get(entry);
    if (name !== undefined) return name;
  }
  if (chains.length === 0 || chains.some((entry) => entry.toUpperCase() === "DIRECT")) return "直连";
  const rest = chains.filter((entry) => !WRAPPERS.has(entry.toUpperCase())).reverse();
  return rest.length === 0 ? "自动选择" : rest.join(" → ");
}
