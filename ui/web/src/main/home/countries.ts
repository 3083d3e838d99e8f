import table from "../../../public/flags/flags.json";

// The country table behind the flags, the same document the page serves as /flags/flags.json.
export interface Country {
  name: string;
  value: string;
  remark: string;
  names: Record<string, string>;
}

export const COUNTRIES: readonly Country[] = table as Country[];
export const UNKNOWN_REGION = "未知地区";

function remarkNames(remark: string): string[] {
  try {
    const parsed = JSON.parse(remark) as { name?: unknown };
    return Array.isArray(parsed.name) ? parsed.name.filter((name): name is string => typeof name === "string") : [];
  } catch {
    return [];
  }
}

const ALIASES: readonly (readonly string[])[] = COUNTRIES.map((country) =>
  [country.value.replace(/\.webp$/, ""), country.name, ...remarkNames(country.remark), ...Object.values(country.names ?? {})]
    .map((alias) => alias.trim())
    .filter((alias) => alias !== ""),
);
const BY_VALUE = new Map(COUNTRIES.map((country) => [country.value, country]));
const TWO_LETTERS = /^[A-Za-z]{2}$/;

// The country a line name or code speaks of, or none.
export function findCountry(text: string | null | undefined): Country | null {
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return null;
  const lower = trimmed.toLowerCase();
  for (let i = 0; i < COUNTRIES.length; i += 1) {
    if (ALIASES[i]!.some((alias) => alias.toLowerCase() === lower)) return COUNTRIES[i]!;
  }
  const lead = /^([A-Za-z]{2})(?:[\s\d|｜_-]|$)/.exec(trimmed);
  if (lead) {
    const found = BY_VALUE.get(`${lead[1]!.toUpperCase()}.webp`);
    if (found) return found;
  }
  for (let i = 0; i < COUNTRIES.length; i += 1) {
    if (ALIASES[i]!.some((alias) => alias.length >= 2 && !TWO_LETTERS.test(alias) && lower.includes(alias.toLowerCase()))) {
      return COUNTRIES[i]!;
    }
  }
  for (let i = 0; i < COUNTRIES.length; i += 1) {
    for (const alias of ALIASES[i]!) {
      if (!/^[A-Z]{2}$/.test(alias)) continue;
      const token = new RegExp(`(?<![A-Za-z])${alias}(?![A-Za-z])`, "i");
      if (token.test(trimmed)) return COUNTRIES[i]!;
    }
  }
  return null;
}

export function countryName(text: string | null | undefined, tag = "zh-CN"): string {
  const country = findCountry(text);
  if (!country) return UNKNOWN_REGION;
  return country.names?.[tag] || country.name || UNKNOWN_REGION;
}

// The country table's language tag for the interface language.
export function countryTag(locale: string): string {
  if (locale.startsWith("en")) return "en-US";
  if (locale.startsWith("ru")) return "ru-RU";
  return "zh-CN";
}

// A line's name without the flag emoji it may start with: the flag picture beside it already
// shows the country, and fonts without emoji draw the pair as two empty boxes.
export function withoutFlagEmoji(name: string): string {
  const rest = name.replace(/^(?:[\u{1F1E6}-\u{1F1FF}]{2}\s*)+/u, "");
  return rest === "" ? name : rest;
}
