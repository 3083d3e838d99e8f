import { describe, expect, it } from "vitest";
import { TABLE } from "./table";
import { translate } from "./translate";

const HAN = /\p{Script=Han}/u;
const PLACEHOLDERS = /\{[A-Za-z_][A-Za-z0-9_]*\}/g;

describe("translation table", () => {
  it("has each source once, with English and Russian texts free of Chinese", () => {
    const seen = new Set<string>();
    for (const [source, english, russian] of TABLE) {
      expect(seen.has(source), `duplicate row ${source}`).toBe(false);
      seen.add(source);
      expect(english.trim(), source).not.toBe("");
      expect(russian.trim(), source).not.toBe("");
      expect(HAN.test(english), `English of ${source}`).toBe(false);
      expect(HAN.test(russian), `Russian of ${source}`).toBe(false);
    }
  });

  it("keeps every placeholder of a template in both translations", () => {
    for (const [source, english, russian] of TABLE) {
      const names = (source.match(PLACEHOLDERS) ?? []).sort();
      expect((english.match(PLACEHOLDERS) ?? []).sort(), source).toEqual(names);
      expect((russian.match(PLACEHOLDERS) ?? []).sort(), source).toEqual(names);
    }
  });
});

describe("translate", () => {
  it.each([
    // [text, language, expected]
    ["刷新", "zh-CN", "刷新"],
    ["刷新", "en", "Refresh"],
    ["刷新", "ru", "Обновить"],
    // Chinese shows unchanged, prefix and all; other languages drop the prefix, repeatedly.
    ["Error: 应用名称无效", "zh-CN", "Error: 应用名称无效"],
    ["Error: 应用名称无效", "en", "Invalid application name"],
    ["Error: Error: 应用名称无效", "ru", "Недопустимое имя приложения"],
    // Library labels map to their source text first.
    ["Close", "zh-CN", "关闭"],
    ["Close", "ru", "Закрыть"],
    ["Next slide", "en", "Next page"],
    // An English text of the table shows in Russian.
    ["Invalid tray icon", "ru", "Недопустимый значок в трее"],
    // English texts that are no table value stay as they are.
    ["connection refused", "ru", "connection refused"],
    ["English", "ru", "English"],
    ["Русский", "en", "Русский"],
  ] as const)("%s in %s", (text, language, expected) => {
    expect(translate(text, language)).toBe(expected);
  });

  it("fills templates, translating only the display-text placeholders", () => {
    expect(translate("已更新 12 条线路", "en")).toBe("Updated 12 servers");
    expect(translate("已更新 12 条线路", "ru")).toBe("Обновлено серверов: 12");
    expect(translate("已更新 3 条线路；原有订阅暂无法解析，本次仅同步 KVR 线路", "en")).toBe(
      "Updated 3 servers; The subscription could not be read; only the KVR servers were synced this time",
    );
    expect(translate("切换分流模式：规则模式", "en")).toBe("Switch routing mode: Rule mode");
    expect(translate("线路已更新，重连失败：应用名称无效", "ru")).toBe(
      "Серверы обновлены, но подключиться не удалось: Недопустимое имя приложения",
    );
    // `count` is copied, not translated, even when it happens to be a table text.
    expect(translate("客服未读消息 刷新 条", "en")).toBe("Support unread messages: 刷新");
    // Line breaks inside a placeholder value.
    expect(translate("HTTP / SOCKS5\n127.0.0.1:7890\n认证：使用设置的用户名和密码", "en")).toBe(
      "HTTP / SOCKS5\n127.0.0.1:7890\nAuthentication: configured username and password",
    );
  });

  it("prefers the longer template when two match", () => {
    // "分流模式：{mode}" also matches the tail; the longer source must win.
    expect(translate("切换分流模式：全局模式", "ru")).toBe("Сменить режим маршрутизации: Глобальный режим");
    expect(translate("分流模式：直连模式", "en")).toBe("Routing mode: Direct mode");
  });

  it("translates a leading label and leaves an unknown remainder as it is", () => {
    expect(translate("检查更新失败：timeout after 30s", "en")).toBe("Unable to check for updates: timeout after 30s");
    expect(translate("恢复系统代理失败：Windows 仅支持当前用户代理", "ru")).toBe(
      "Не удалось восстановить системный прокси: Windows поддерживает только прокси текущего пользователя",
    );
  });

  it("turns any remaining full-width colon into a translated first part", () => {
    expect(translate("刷新：abc", "en")).toBe("Refresh: abc");
    expect(translate("未知：abc", "en")).toBe("未知: abc");
  });

  it.each([
    ["37 条", "en", "37 items"],
    ["1 条", "en", "1 item"],
    ["37 条", "ru", "37 записей"],
    ["1 条", "ru", "1 запись"],
    ["3 条", "ru", "3 записи"],
    ["3 条", "zh-CN", "3 条"],
  ] as const)("count text %s in %s", (text, language, expected) => {
    expect(translate(text, language)).toBe(expected);
  });

  it("fills {label}；{error} with both parts translated", () => {
    expect(translate("规则模式；应用名称无效", "en")).toBe("Rule mode; Invalid application name");
  });
});
