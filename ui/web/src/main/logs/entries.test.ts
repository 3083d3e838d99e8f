import { describe, expect, it } from "vitest";
import { mergeLogText } from "../stores/kernelLog";
import { buildEntries, copyText, displayTime, filterEntries, rewriteMessage, splitLog, type EntryContext } from "./entries";
import { translate } from "../../i18n/translate";
import type { Language } from "../../i18n/language";

const context: EntryContext = {
  locale: "zh-CN",
  nodes: [
    { id: "n-1", name: "香港 01" },
    { id: "n-2", name: "日本 02" },
  ],
  applicationName: "岚帆加速器",
  domainRulesLabel: "（域名规则）",
  ipRulesLabel: "（IP 规则）",
};

const PANIC = [
  'time="2026-12-14T10:00:01.000000000+08:00" level=info msg="[TCP] start"',
  "panic: runtime error: invalid memory address or nil pointer dereference",
  "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x5a1b2c]",
  "",
  "goroutine 17 [running]:",
  "main.dial(0x0)",
  'time="2026-12-14T10:00:03.000000000+08:00" level=warning msg="after the crash"',
].join("\n");

describe("log entries", () => {
  it("makes a panic block one error entry with its trace as details", () => {
    const entries = buildEntries(PANIC, context);
    expect(entries.map((entry) => entry.message)).toEqual([
      "after the crash",
      "panic: runtime error: invalid memory address or nil pointer dereference",
      "[TCP] start",
    ]);
    const panic = entries[1]!;
    expect(panic.level).toBe("error");
    expect(panic.details).toBe("[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x5a1b2c]\n\ngoroutine 17 [running]:\nmain.dial(0x0)");
    expect(panic.time).toBe("—");
    expect(splitLog("fatal error: concurrent map writes\ngoroutine 1\n2026-12-14 10:00:00 INFO back")).toEqual([
      { raw: "fatal error: concurrent map writes", details: "goroutine 1" },
      { raw: "2026-12-14 10:00:00 INFO back" },
    ]);
  });

  it("reads level, message with escapes, and time of each line form", () => {
    const [warning] = buildEntries('time="2026-12-14T02:03:04Z" level=warn msg="first \\"quoted\\"\\nsecond"', context);
    expect(warning!.level).toBe("warning");
    expect(warning!.message).toBe('first "quoted"\nsecond');
    expect(warning!.timestamp).toBe("2026-12-14T02:03:04Z");
    expect(warning!.time).toBe(displayTime("2026-12-14T02:03:04Z", "zh-CN"));
    expect(warning!.time).toMatch(/^\d{2}:\d{2}:\d{2}$/);

    const cases: [string, string, string | undefined][] = [
      ["[2026-12-14 10:00:00] ERROR dial failed", "error", "2026-12-14 10:00:00"],
      ["2026-12-14T10:00:00+08:00 level:\"FATAL\" boom", "error", "2026-12-14T10:00:00+08:00"],
      ["timestamp_ms=1765700000000 level=info msg=\"[客户端] 启动完成（TUN 模式）\"", "info", new Date(1765700000000).toISOString()],
      ["something Debug happened", "debug", undefined],
      ["a warning without a field", "warning", undefined],
      ["plain words only", "info", undefined],
      ["level=trace msg=\"deep\"", "trace", undefined],
    ];
    for (const [line, level, timestamp] of cases) {
      const [entry] = buildEntries(line, context);
      expect([line, entry!.level, entry!.timestamp]).toEqual([line, level, timestamp]);
    }
    expect(buildEntries("\u001b[31mERRO\u001b[0m[0001] red text", context)[0]!.raw).toBe("ERRO[0001] red text");
  });

  it("shows line names instead of ids and the product's names instead of implementation names", () => {
    const cases: [string, string][] = [
      ["[TCP] 1.2.3.4:5 --> a.example:443 match Match using CORVANE[n-1]", "[TCP] 1.2.3.4:5 --> a.example:443 match Match using 香港 01"],
      ["match GeoIP using GLOBAL[n-2] and using selected [unknown-id]", "match GeoIP using 日本 02 and using unknown-id"],
      ["dial through using n-2", "dial through using 日本 02"],
      ["dial through using n-9", "dial through using n-9"],
      ["Clash core started; mihomo ready; Rezoz Avudi and rezoz-avudi up", "pelk core started; pelk ready; pelk and pelk up"],
      ["keep /usr/lib/clash.so, clash-meta, user@mihomo and api.clash.dev", "keep /usr/lib/clash.so, clash-meta, user@mihomo and api.clash.dev"],
      ["rule set corvane-local-domains and corvane-local-ips loaded by Corvane", "rule set 岚帆加速器（域名规则） and 岚帆加速器（IP 规则） loaded by 岚帆加速器"],
    ];
    for (const [message, shown] of cases) expect(rewriteMessage(message, context)).toBe(shown);
    expect(rewriteMessage("corvane", { ...context, applicationName: "" })).toBe("客户端");
  });

  it("names the group's selected line and reads the client's own lines in the page's language", () => {
    expect(rewriteMessage("[Proxy] CORVANE selected n-2", context)).toBe("[Proxy] 岚帆加速器 selected 日本 02");
    expect(rewriteMessage("[Proxy] CORVANE selected n-9", context)).toBe("[Proxy] 岚帆加速器 selected n-9");
    const cases: [string, Language, string][] = [
      ["[客户端] 点击启动（系统代理），耗时 12ms", "en", "[Client] Start clicked (System proxy), took 12 ms"],
      ["[客户端] 启动完成（TUN 模式）", "ru", "[Клиент] Запущено (Режим TUN)"],
      ["[启动耗时] 生成线路配置 1500ms", "en", "[Start-up time] Building the server configuration: 1500 ms"],
      ["[启动耗时] 应用初始化内核 842ms", "ru", "[Время запуска] Инициализация ядра: 842 мс"],
      ["[客户端] 关闭失败（系统代理），耗时 3ms", "zh-CN", "[客户端] 关闭失败（系统代理），耗时 3ms"],
    ];
    for (const [message, language, shown] of cases) {
      const line = `timestamp_ms=1765700000000 level=info msg="${message}"`;
      expect(buildEntries(line, { ...context, translate: (text) => translate(text, language) })[0]!.message).toBe(shown);
    }
  });

  it("drops the kernel's controller announcement below warnings only", () => {
    const text = [
      'time="2026-12-14T10:00:00Z" level=info msg="RESTful API unix listening at: /tmp/x.sock"',
      'time="2026-12-14T10:00:01Z" level=debug msg="restful api pipe listening at: \\\\.\\pipe\\x"',
      'time="2026-12-14T10:00:02Z" level=error msg="RESTful API unix listening at: failed"',
    ].join("\n");
    expect(buildEntries(text, context).map((entry) => entry.level)).toEqual(["error"]);
  });

  it("orders newest first by time, keeps untimed entries in place, and keys repeated lines apart", () => {
    const text = [
      'time="2026-12-14T10:00:02Z" level=info msg="two"',
      "untimed A",
      'time="2026-12-14T10:00:01Z" level=info msg="one"',
      "untimed B",
      'time="2026-12-14T10:00:03Z" level=info msg="three"',
      "untimed B",
    ].join("\n");
    const entries = buildEntries(text, context);
    expect(entries.map((entry) => entry.message)).toEqual(["untimed B", "three", "untimed B", "two", "untimed A", "one"]);
    const keys = entries.map((entry) => entry.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(entries.filter((entry) => entry.raw === "untimed B")).toHaveLength(2);
  });

  it("filters by level and by search text in message and details, and copies what is shown", () => {
    const entries = buildEntries(PANIC, context);
    expect(filterEntries(entries, "all", "").length).toBe(3);
    expect(filterEntries(entries, "error", "").map((entry) => entry.level)).toEqual(["error"]);
    expect(filterEntries(entries, "warning", "").map((entry) => entry.message)).toEqual(["after the crash"]);
    expect(filterEntries(entries, "debug", "")).toEqual([]);
    expect(filterEntries(entries, "all", "  GOROUTINE 17 ").map((entry) => entry.level)).toEqual(["error"]);
    expect(filterEntries(entries, "info", "crash")).toEqual([]);

    const copied = copyText(filterEntries(entries, "all", "").slice(0, 2));
    expect(copied.split("\n")[0]).toBe("2026-12-14T10:00:03.000000000+08:00 [WARNING] after the crash");
    expect(copied).toContain("— [ERROR] panic: runtime error: invalid memory address or nil pointer dereference\n[signal SIGSEGV");
    expect(copied.endsWith("main.dial(0x0)")).toBe(true);
  });

  it("merges the kernel log with the client's events, each line once, without blanks", () => {
    expect(mergeLogText("a\n\nb\na\n", ["c", "b", "", "d"])).toBe("a\nb\nc\nd");
    expect(mergeLogText("", [])).toBe("");
  });
});
