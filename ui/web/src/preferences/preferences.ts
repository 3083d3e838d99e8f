import { isLanguage, type Language } from "../i18n/language";
import { STORAGE_KEYS } from "./storage";

export type Theme = "system" | "light" | "dark";
export type LanguageSource = "system" | "manual";

export interface Preferences {
  theme: Theme;
  language: Language;
  languageSource: LanguageSource;
  notifications: boolean;
}

export const THEMES: readonly Theme[] = ["system", "light", "dark"];

export function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

type Reader = Pick<Storage, "getItem">;

export function defaultPreferences(detected: Language): Preferences {
  return { theme: "system", language: detected, languageSource: "system", notifications: false };
}

// Reads the stored record field by field: whatever is invalid falls back on its own,
// without losing the fields that are fine.
export function loadPreferences(storage: Reader | null, detected: Language): Preferences {
  const defaults = defaultPreferences(detected);
  if (!storage) return defaults;
  try {
    const text = storage.getItem(STORAGE_KEYS.preferences);
    if (text === null) {
      const theme = storage.getItem(STORAGE_KEYS.theme);
      return theme === "light" || theme === "dark" ? { ...defaults, theme } : defaults;
    }
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return defaults;
    const record = parsed as Record<string, unknown>;
    const manual =
      record.languageSource === "manual" || (record.languageSource === undefined && isLanguage(record.language));
    return {
      theme: isTheme(record.theme) ? record.theme : "system",
      language: manual && isLanguage(record.language) ? record.language : detected,
      languageSource: manual ? "manual" : "system",
      notifications: record.notifications === true || record.marketing === true,
    };
  } catch {
    return defaults;
  }
}

export function savePreferences(storage: Pick<Storage, "setItem"> | null, preferences: Preferences): void {
  if (!storage) return;
  try {
    storage.setItem(STORAGE_KEYS.preferences, JSON.stringify(preferences));
  } catch {
    // Unwritable storage: the preferences still work for this window.
  }
  try {
    storage.setItem(STORAGE_KEYS.theme, preferences.theme);
  } catch {
    // As above.
  }
}

export function samePreferences(a: Preferences, b: Preferences): boolean {
  return a.theme === b.theme && a.language === b.language && a.languageSource === b.languageSource && a.notifications === b.notifications;
}

export function isDark(theme: Theme, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}
