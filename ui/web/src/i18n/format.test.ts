import { describe, expect, it } from "vitest";
import { formatCount, formatMessageTime, formatNumber, formatYuan } from "./format";
import { detectLanguage } from "./language";

describe("formatters", () => {
  it("formats numbers per locale, with fixed fraction digits when asked", () => {
    expect(formatNumber(1234567.891, "en-US")).toBe("1,234,567.891");
    expect(formatNumber(2, "en-US", 2)).toBe("2.00");
    expect(formatNumber(1.005, "zh-CN", 0)).toBe("1");
    expect(formatNumber(1234.5, "ru-RU", 1)).toBe("1\u00a0234,5");
  });

  it("shows cents as yuan with two decimals", () => {
    expect(formatYuan(12345, "zh-CN")).toBe("¥123.45");
    expect(formatYuan(5, "en-US")).toBe("¥0.05");
    expect(formatYuan(100000, "ru-RU")).toBe("¥1\u00a0000,00");
  });

  it.each([
    [1, "ru-RU", "connections", "1 соединение"],
    [2, "ru-RU", "servers", "2 сервера"],
    [5, "ru-RU", "rules", "5 правил"],
    [11, "ru-RU", "items", "11 записей"],
    [21, "ru-RU", "protocols", "21 протокол"],
    [1.5, "ru-RU", "items", "1,5 записей"],
    [1, "en-US", "servers", "1 server"],
    [0, "en-US", "connections", "0 connections"],
    [3, "zh-CN", "servers", "3 条线路"],
    [3, "zh-CN", "protocols", "3 种协议"],
  ] as const)("counts %d in %s as %s", (value, locale, kind, expected) => {
    expect(formatCount(value, locale, kind)).toBe(expected);
  });

  it("counts items when no kind is given", () => {
    expect(formatCount(2, "en-US")).toBe("2 items");
  });

  describe("message times", () => {
    const now = new Date(2026, 4, 20, 10, 30);
    const at = (y: number, m: number, d: number, h: number, min: number) =>
      new Date(y, m, d, h, min).getTime() / 1000;

    it("shows the clock for today", () => {
      expect(formatMessageTime(at(2026, 4, 20, 0, 5), "en-US", now)).toBe("00:05");
    });

    it("shows the word for yesterday and the clock for the day before", () => {
      expect(formatMessageTime(at(2026, 4, 19, 23, 59), "en-US", now)).toBe("yesterday 23:59");
      expect(formatMessageTime(at(2026, 4, 19, 23, 59), "zh-CN", now)).toBe("昨天 23:59");
      expect(formatMessageTime(at(2026, 4, 19, 8, 0), "ru-RU", now)).toBe("вчера 08:00");
    });

    it("shows the full date two days back and across a month boundary", () => {
      expect(formatMessageTime(at(2026, 4, 18, 23, 59), "en-US", now)).toBe("05/18/2026, 23:59");
      const firstOfMonth = new Date(2026, 5, 1, 9, 0);
      expect(formatMessageTime(at(2026, 4, 31, 7, 3), "en-US", firstOfMonth)).toBe("yesterday 07:03");
    });
  });
});

describe("detectLanguage", () => {
  it.each([
    [["de-DE", "ru-RU"], "ru"],
    [["fr-FR"], "en"],
    [["zh-TW"], "zh-CN"],
    [["ZH-hk", "en"], "zh-CN"],
    [["en-GB"], "en"],
    [[], "en"],
  ] as const)("%j gives %s", (preferred, expected) => {
    expect(detectLanguage(preferred)).toBe(expected);
  });
});
