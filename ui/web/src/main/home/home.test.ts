import { describe, expect, it } from "vitest";
import type { Client } from "../stores/connection";
import type { LatencyResult } from "../stores/latency";
import { visibleModes } from "../stores/policy";
import { powerState, shownMode } from "./ConnectionCard";
import { countryName, findCountry, withoutFlagEmoji } from "./countries";
import { protocolName } from "../model/protocols";
import { visibleLines } from "./RoutePicker";

describe("country lookup", () => {
  it.each([
    ["HK 01", "HK.webp"],
    ["hk|Premium", "HK.webp"],
    ["🇭🇰 香港 01 | HTTP", "HK.webp"],
    ["Tokyo Premium JP", "JP.webp"],
    ["美国 洛杉矶 03", "US.webp"],
    ["Frankfurt 02", "DE.webp"],
    ["Германия 2", "DE.webp"],
    ["singapore", "SG.webp"],
    ["台湾 01", "TW.webp"],
  ])("%s → %s", (text, value) => {
    expect(findCountry(text)?.value).toBe(value);
  });

  it.each([["JPEG relay"], ["Line 7"], [""], ["   "]])("finds no country in %j", (text) => {
    expect(findCountry(text)).toBeNull();
  });

  it("names the country in the asked language, else the unknown region", () => {
    expect(countryName("JP", "en-US")).toBe("Japan");
    expect(countryName("JP", "ru-RU")).toBe("Япония");
    expect(countryName("JP")).toBe("日本");
    expect(countryName("nowhere")).toBe("未知地区");
  });
});

it("drops a leading flag emoji from a shown line name", () => {
  expect(withoutFlagEmoji("🇭🇰 香港 01")).toBe("香港 01");
  expect(withoutFlagEmoji("香港 🇭🇰")).toBe("香港 🇭🇰");
  expect(withoutFlagEmoji("🇭🇰")).toBe("🇭🇰");
});

describe("protocol names", () => {
  it.each([
    ["hysteria2", "Hysteria 2"],
    ["ss-shadowtls", "Shadowsocks + ShadowTLS"],
    ["gost-relay", "Relay (GOST)"],
    ["made-up", "made-up"],
    ["constructor", "constructor"],
  ])("%s → %s", (id, name) => expect(protocolName(id)).toBe(name));
});

const line = (id: string, name: string, protocol = "ss") => ({ id, name, protocol, engine: "pelk" });
const ok = (id: string, delayMs: number): LatencyResult => ({ id, engine: "pelk", delayMs, status: "success", error: null });

describe("picker list", () => {
  const lines = [line("1", "香港 02"), line("2", "日本 01", "vmess"), line("3", "美国 01"), line("4", "香港 01"), line("5", "剩余流量：3 GB")];
  it("sorts by latency with untested lines last in name order, and filters by name and protocol", () => {
    const delays = { "3": ok("3", 80), "1": ok("1", 40), "2": { ...ok("2", 0), status: "failed" as const, delayMs: null } };
    expect(visibleLines(lines, "", "latency", delays).map((l) => l.id)).toEqual(["1", "3", "2", "4"]);
    expect(visibleLines(lines, "", "original", {}).map((l) => l.id)).toEqual(["1", "2", "3", "4"]);
    expect(visibleLines(lines, " VMESS ", "original", {}).map((l) => l.id)).toEqual(["2"]);
    expect(visibleLines(lines, "香港", "name", {}).map((l) => l.id)).toEqual(["4", "1"]);
  });
});

describe("connect card rules", () => {
  const idle = { systemProxyActive: false, guardEnabled: false, tunActive: false };
  it("shows the tabs the policy allows, and keeps an active one visible", () => {
    expect(visibleModes(null, idle)).toEqual(["systemProxy", "tun"]);
    expect(visibleModes({ allow_system_proxy: false, allow_tun: true }, idle)).toEqual(["tun"]);
    expect(visibleModes({ allow_system_proxy: true }, idle)).toEqual(["systemProxy"]);
    expect(visibleModes({ allow_system_proxy: false }, { ...idle, systemProxyActive: true })).toEqual(["systemProxy"]);
    expect(shownMode("systemProxy", ["tun"])).toBe("tun");
    expect(shownMode("tun", ["systemProxy", "tun"])).toBe("tun");
  });

  const client = (over: Partial<Client>): Client =>
    ({
      networkHealth: "stopped",
      runtime: { running: false, engine: null, exitCode: null },
      proxy: { active: false, recovery: false, conflict: false, service: null },
      modeRequest: null,
      policy: { allow_system_proxy: true },
      busy: false,
      ready: true,
      selectedNode: line("1", "香港 01"),
      ...over,
    }) as Client;

  it.each([
    { name: "ready", over: {}, disabled: false, tooltip: "" },
    { name: "unconfirmed", over: { networkHealth: "unknown" as const }, disabled: true, tooltip: "连接状态待确认" },
    { name: "busy", over: { busy: true }, disabled: true, tooltip: "正在处理连接，请稍候…" },
    { name: "no line", over: { selectedNode: null }, disabled: true, tooltip: "请选择可用线路" },
    { name: "mode not allowed", over: { policy: { allow_system_proxy: false } }, disabled: true, tooltip: "当前连接方式不可用" },
    {
      name: "on without lines can still be switched off",
      over: { selectedNode: null, runtime: { running: true, engine: "pelk", exitCode: null }, proxy: { active: true, recovery: false, conflict: false, service: null } },
      disabled: false,
      tooltip: "请选择可用线路",
    },
  ])("power button: $name", ({ over, disabled, tooltip }) => {
    const state = powerState(client(over), "systemProxy", false);
    expect(state.disabled).toBe(disabled);
    expect(state.tooltip).toBe(tooltip);
  });

  it("shows the target of a running mode request", () => {
    const state = powerState(client({ modeRequest: { mode: "systemProxy", target: true } }), "systemProxy", false);
    expect([state.displayed, state.status, state.stopping]).toEqual([true, "闪电加速中", true]);
  });
});
