import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { detectLanguage, localeOf, type Language, type Locale } from "../i18n/language";
import { translate } from "../i18n/translate";
import { isDark, loadPreferences, samePreferences, savePreferences, type Preferences } from "./preferences";
import { STORAGE_KEYS, storageArea } from "./storage";

export type Translate = <T>(value: T) => T extends string ? string : T;

export interface PreferencesContextValue {
  preferences: Preferences;
  dark: boolean;
  locale: Locale;
  setPreference: <K extends keyof Preferences>(field: K, value: Preferences[K]) => void;
  t: Translate;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.(DARK_QUERY).matches ?? false;
  } catch {
    return false;
  }
}

export function translator(language: Language): Translate {
  return (<T,>(value: T) => (typeof value === "string" ? translate(value, language) : value)) as Translate;
}

const fallback: PreferencesContextValue = {
  preferences: { theme: "system", language: "zh-CN", languageSource: "system", notifications: false },
  dark: false,
  locale: "zh-CN",
  setPreference: () => {},
  t: translator("zh-CN"),
};

const PreferencesContext = createContext<PreferencesContextValue>(fallback);

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [preferences, setPreferences] = useState<Preferences>(() =>
    loadPreferences(storageArea("local"), detectLanguage()),
  );
  const [systemDark, setSystemDark] = useState(systemPrefersDark);

  useEffect(() => {
    let query: MediaQueryList | undefined;
    try {
      query = globalThis.matchMedia?.(DARK_QUERY);
    } catch {
      query = undefined;
    }
    if (!query) return;
    const changed = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    setSystemDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);

  useEffect(() => {
    const changed = () =>
      setPreferences((current) =>
        current.languageSource === "system" ? { ...current, language: detectLanguage() } : current,
      );
    window.addEventListener("languagechange", changed);
    return () => window.removeEventListener("languagechange", changed);
  }, []);

  // Every window of the application keeps its own copy of the preferences; a change one of them
  // stores reaches the others as a storage event, so a language or theme picked in the main window
  // is the one the support windows speak and show.
  useEffect(() => {
    const stored = (event: StorageEvent) => {
      if (event.key !== null && event.key !== STORAGE_KEYS.preferences) return;
      const next = loadPreferences(storageArea("local"), detectLanguage());
      setPreferences((current) => (samePreferences(current, next) ? current : next));
    };
    window.addEventListener("storage", stored);
    return () => window.removeEventListener("storage", stored);
  }, []);

  const dark = isDark(preferences.theme, systemDark);
  // Set by a change the user made in this window, cleared once it is stored. A window stores
  // nothing else: what it read at its start or took from another window's write may be older than
  // the record by the time it would be written, and would undo a newer choice made elsewhere.
  const changedHere = useRef(false);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", dark ? "dark" : "light");
    root.setAttribute("lang", preferences.language);
    if (!changedHere.current) return;
    changedHere.current = false;
    savePreferences(storageArea("local"), preferences);
  }, [preferences, dark]);

  const setPreference = useCallback(<K extends keyof Preferences>(field: K, value: Preferences[K]) => {
    changedHere.current = true;
    setPreferences((current) => {
      const next = { ...current, [field]: value };
      if (field === "language") next.languageSource = "manual";
      return next;
    });
  }, []);

  const value = useMemo<PreferencesContextValue>(
    () => ({
      preferences,
      dark,
      locale: localeOf(preferences.language),
      setPreference,
      t: translator(preferences.language),
    }),
    [preferences, dark, setPreference],
  );

  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesContextValue {
  return useContext(PreferencesContext);
}
