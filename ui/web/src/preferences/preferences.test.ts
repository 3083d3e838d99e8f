import { describe, expect, it } from "vitest";
import { loadPreferences, savePreferences, type Preferences } from "./preferences";
import { copyLegacyKeys, STORAGE_KEYS } from "./storage";

function memory(entries: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(entries));
  return {
    get length() {
      return map.size;
    },
    key: (index) => [...map.keys()][index] ?? null,
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, String(value)),
    removeItem: (key) => void map.delete(key),
    clear: () => map.clear(),
  };
}

const record = (value: unknown) => ({ [STORAGE_KEYS.preferences]: JSON.stringify(value) });

describe("loading preferences", () => {
  it.each<[string, Record<string, string>, Preferences]>([
    ["nothing stored", {}, { theme: "system", language: "ru", languageSource: "system", notifications: false }],
    [
      "a language without a source counts as manual",
      record({ language: "en" }),
      { theme: "system", language: "en", languageSource: "manual", notifications: false },
    ],
    [
      "a manual source with an unknown language keeps the detected one and stays manual",
      record({ languageSource: "manual", language: "de", theme: "dark" }),
      { theme: "dark", language: "ru", languageSource: "manual", notifications: false },
    ],
    [
      "a system source ignores the stored language",
      record({ languageSource: "system", language: "en", theme: "light" }),
      { theme: "light", language: "ru", languageSource: "system", notifications: false },
    ],
    [
      "the older marketing switch turns notifications on",
      record({ marketing: true }),
      { theme: "system", language: "ru", languageSource: "system", notifications: true },
    ],
    [
      "only exactly true counts for notifications; a bad theme falls back alone",
      record({ notifications: "yes", theme: "purple", language: "zh-CN" }),
      { theme: "system", language: "zh-CN", languageSource: "manual", notifications: false },
    ],
    [
      "only the theme key, dark",
      { [STORAGE_KEYS.theme]: "dark" },
      { theme: "dark", language: "ru", languageSource: "system", notifications: false },
    ],
    [
      "the theme key is ignored beside a record",
      { ...record({ theme: "light" }), [STORAGE_KEYS.theme]: "dark" },
      { theme: "light", language: "ru", languageSource: "system", notifications: false },
    ],
    [
      "an unknown theme key means system",
      { [STORAGE_KEYS.theme]: "system-ish" },
      { theme: "system", language: "ru", languageSource: "system", notifications: false },
    ],
    [
      "an undecodable record gives the defaults",
      { [STORAGE_KEYS.preferences]: "{oops", [STORAGE_KEYS.theme]: "dark" },
      { theme: "system", language: "ru", languageSource: "system", notifications: false },
    ],
    [
      "a record that is no object gives the defaults",
      { [STORAGE_KEYS.preferences]: "[1]" },
      { theme: "system", language: "ru", languageSource: "system", notifications: false },
    ],
  ])("%s", (_name, entries, expected) => {
    expect(loadPreferences(memory(entries), "ru")).toEqual(expected);
  });

  it("falls back to the defaults when storage cannot be read", () => {
    const broken = { getItem: () => { throw new DOMException("denied", "SecurityError"); } };
    expect(loadPreferences(broken, "en")).toEqual({
      theme: "system",
      language: "en",
      languageSource: "system",
      notifications: false,
    });
    expect(loadPreferences(null, "zh-CN").language).toBe("zh-CN");
  });

  it("writes the record with all four fields and the theme beside it; a full store is survived", () => {
    const storage = memory();
    const preferences: Preferences = { theme: "dark", language: "en", languageSource: "manual", notifications: true };
    savePreferences(storage, preferences);
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.preferences)!)).toEqual(preferences);
    expect(storage.getItem(STORAGE_KEYS.theme)).toBe("dark");
    expect(loadPreferences(storage, "ru")).toEqual(preferences);
    const full = { setItem: () => { throw new DOMException("full", "QuotaExceededError"); } };
    expect(() => savePreferences(full, preferences)).not.toThrow();
  });
});

describe("copying legacy keys", () => {
  it("copies an old key once, never overwrites a new one, and leaves the old key", () => {
    const storage = memory({
      "qentra.node": "automatic",
      "qentra.theme": "dark",
      "corvane.theme": "light",
      "other.node": "x",
    });
    copyLegacyKeys(storage);
    expect(storage.getItem("corvane.node")).toBe("automatic");
    expect(storage.getItem("corvane.theme")).toBe("light");
    expect(storage.getItem("qentra.node")).toBe("automatic");
    expect(storage.getItem("corvane.other.node")).toBeNull();
    storage.setItem("corvane.node", "n-7");
    copyLegacyKeys(storage);
    expect(storage.getItem("corvane.node")).toBe("n-7");
  });

  it("ends silently when the storage cannot be listed or written", () => {
    const unlisted = memory({ "qentra.node": "a" });
    Object.defineProperty(unlisted, "length", { get: () => { throw new DOMException("denied", "SecurityError"); } });
    expect(() => copyLegacyKeys(unlisted)).not.toThrow();
    const unwritable = memory({ "qentra.node": "a" });
    unwritable.setItem = () => { throw new DOMException("full", "QuotaExceededError"); };
    expect(() => copyLegacyKeys(unwritable)).not.toThrow();
    expect(() => copyLegacyKeys(null)).not.toThrow();
  });
});
