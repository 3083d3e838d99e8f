export type Language = "zh-CN" | "en" | "ru";
export type Locale = "zh-CN" | "en-US" | "ru-RU";

export const LANGUAGES: readonly Language[] = ["zh-CN", "en", "ru"];

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}

export function localeOf(language: Language): Locale {
  switch (language) {
    case "zh-CN":
      return "zh-CN";
    case "ru":
      return "ru-RU";
    case "en":
      return "en-US";
  }
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

// The first preferred language we can show decides; anything else falls back to English.
export function detectLanguage(preferred: readonly string[] = browserLanguages()): Language {
  for (const tag of preferred) {
    const primary = tag.toLowerCase().split("-")[0];
    if (primary === "zh") return "zh-CN";
    if (primary === "en") return "en";
    if (primary === "ru") return "ru";
  }
  return "en";
}
