import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "./storage";
import { PreferencesProvider, usePreferences } from "./PreferencesProvider";

// A controllable stand-in for the system colour scheme.
function fakeColourScheme(initiallyDark: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const query = {
    matches: initiallyDark,
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_type: string, listener: (event: MediaQueryListEvent) => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: (event: MediaQueryListEvent) => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return (dark: boolean) => {
    query.matches = dark;
    for (const listener of listeners) listener({ matches: dark } as MediaQueryListEvent);
  };
}

function systemLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockImplementation(() => languages);
}

function Probe() {
  const { preferences, dark, locale, setPreference, t } = usePreferences();
  return (
    <div>
      <span data-testid="state">{JSON.stringify({ ...preferences, dark, locale })}</span>
      <span data-testid="text">{t("应用语言")}</span>
      <button type="button" onClick={() => setPreference("language", "en")}>en</button>
      <button type="button" onClick={() => setPreference("theme", "light")}>light</button>
    </div>
  );
}

const state = () => JSON.parse(screen.getByTestId("state").textContent ?? "{}");
const stored = () => JSON.parse(localStorage.getItem(STORAGE_KEYS.preferences) ?? "null");

describe("preferences provider", () => {
  beforeEach(() => fakeColourScheme(false));
  afterEach(() => vi.unstubAllGlobals());

  it("starts on a Russian system in Russian", () => {
    systemLanguages(["ru-RU", "en-US"]);
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    expect(screen.getByTestId("text").textContent).toBe("Язык приложения");
    expect(document.documentElement.getAttribute("lang")).toBe("ru");
    expect(state().locale).toBe("ru-RU");
    act(() => screen.getByText("light").click());
    expect(stored()).toEqual({ theme: "light", language: "ru", languageSource: "system", notifications: false });
  });

  // Every window of the application holds a copy: one that wrote what it read at its start, or
  // what it took from another window, could put an older record over a newer choice.
  it("stores only what the user changes in this window", () => {
    systemLanguages(["zh-CN"]);
    const setSystemDark = fakeColourScheme(false);
    const older = JSON.stringify({ theme: "dark", language: "ru" });
    localStorage.setItem(STORAGE_KEYS.preferences, older);
    const writes = vi.spyOn(Storage.prototype, "setItem");
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    expect(state()).toMatchObject({ theme: "dark", language: "ru", languageSource: "manual" });

    localStorage.setItem(STORAGE_KEYS.preferences, JSON.stringify({ theme: "light", language: "en", languageSource: "manual", notifications: true }));
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: STORAGE_KEYS.preferences })));
    expect(state()).toMatchObject({ theme: "light", language: "en" });
    act(() => setSystemDark(true));
    act(() => void window.dispatchEvent(new Event("languagechange")));
    // Only the test's own write so far.
    expect(writes.mock.calls.map(([key]) => key)).toEqual([STORAGE_KEYS.preferences]);

    act(() => screen.getByText("en").click());
    expect(writes.mock.calls.map(([key]) => key)).toEqual([STORAGE_KEYS.preferences, STORAGE_KEYS.preferences, STORAGE_KEYS.theme]);
    expect(stored()).toEqual({ theme: "light", language: "en", languageSource: "manual", notifications: true });
  });

  it("follows the system language until the user chooses one", () => {
    systemLanguages(["en-US"]);
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    expect(state().language).toBe("en");
    systemLanguages(["zh-CN"]);
    act(() => void window.dispatchEvent(new Event("languagechange")));
    expect(state().language).toBe("zh-CN");
    expect(screen.getByTestId("text").textContent).toBe("应用语言");

    act(() => screen.getByText("en").click());
    expect(state()).toMatchObject({ language: "en", languageSource: "manual" });
    systemLanguages(["ru-RU"]);
    act(() => void window.dispatchEvent(new Event("languagechange")));
    expect(state().language).toBe("en");
    expect(stored()).toMatchObject({ language: "en", languageSource: "manual" });
    expect(document.documentElement.getAttribute("lang")).toBe("en");
  });

  it("follows the system colour scheme while the theme is system", () => {
    systemLanguages(["en"]);
    const setSystemDark = fakeColourScheme(true);
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    act(() => setSystemDark(false));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    act(() => setSystemDark(true));
    act(() => screen.getByText("light").click());
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(state().dark).toBe(false);
    expect(localStorage.getItem(STORAGE_KEYS.theme)).toBe("light");
  });

  it("takes the language and theme another window of the application stores", () => {
    systemLanguages(["zh-CN"]);
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    expect(screen.getByTestId("text").textContent).toBe("应用语言");
    // What the main window writes, as this window hears of it.
    const elsewhere = (record: unknown) => {
      localStorage.setItem(STORAGE_KEYS.preferences, JSON.stringify(record));
      act(() => void window.dispatchEvent(new StorageEvent("storage", { key: STORAGE_KEYS.preferences })));
    };
    elsewhere({ theme: "dark", language: "en", languageSource: "manual", notifications: false });
    expect(screen.getByTestId("text").textContent).toBe("Language");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.documentElement.getAttribute("lang")).toBe("en");
    elsewhere({ theme: "dark", language: "ru", languageSource: "manual", notifications: false });
    expect(screen.getByTestId("text").textContent).toBe("Язык приложения");
    // Another key changing is not a change of the preferences.
    localStorage.setItem(STORAGE_KEYS.preferences, JSON.stringify({ theme: "light", language: "en", languageSource: "manual" }));
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: STORAGE_KEYS.node })));
    expect(screen.getByTestId("text").textContent).toBe("Язык приложения");
  });

  it("keeps working when storage throws on every access", () => {
    systemLanguages(["ru"]);
    const denied = () => {
      throw new DOMException("denied", "SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(denied);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(denied);
    render(<PreferencesProvider><Probe /></PreferencesProvider>);
    act(() => screen.getByText("en").click());
    expect(state().language).toBe("en");
    expect(screen.getByTestId("text").textContent).toBe("Language");
  });
});
