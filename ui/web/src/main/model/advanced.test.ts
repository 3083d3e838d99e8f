import { describe, expect, it } from "vitest";
import {
  INITIAL_TUNNEL_FORM,
  addTunnel,
  dnsChoiceOf,
  customDnsText,
  ipv6Status,
  lanAddress,
  matchingRules,
  megabytes,
  moveRule,
  parseRuleImport,
  settingsToSave,
  singleDnsError,
  type AdvancedSettings,
  type Rule,
  type Tunnel,
} from "./advanced";

const SETTINGS: AdvancedSettings = {
  routeMode: "rule",
  stack: "mixed",
  mtu: 9000,
  ipv6: "auto",
  dnsMode: "auto",
  dnsServers: [],
  rules: [],
  allowLan: false,
  lanUsername: "",
  lanPassword: "",
  tunnels: [],
};

describe("rule import", () => {
  it("reads the placeholder line and an IPv6 range for the operator's policy name", () => {
    expect(parseRuleImport("DOMAIN-SUFFIX,example.com,DIRECT\n- IP-CIDR6, 2001:db8::/32 , Nolvi\n\n# comment\n")).toEqual([
      { kind: "suffix", value: "example.com", action: "direct" },
      { kind: "cidr", value: "2001:db8::/32", action: "proxy" },
    ]);
  });

  it.each([
    ["four parts", "DOMAIN-SUFFIX,example.com,DIRECT\nDOMAIN,a.example,DIRECT,no-resolve"],
    ["two parts", "DOMAIN,a.example"],
    ["an unknown kind", "GEOIP,CN,DIRECT"],
    ["an unknown policy", "DOMAIN,a.example,节点选择"],
    ["an empty value", "DOMAIN, ,DIRECT"],
    ["a lower-case policy", "DOMAIN,a.example,direct"],
  ])("rejects the whole text for %s", (_, text) => {
    expect(parseRuleImport(text)).toBeNull();
  });

  it("maps REJECT and PROXY", () => {
    expect(parseRuleImport("DOMAIN-KEYWORD,ads,REJECT\r\nDOMAIN,x.example,PROXY")).toEqual([
      { kind: "keyword", value: "ads", action: "reject" },
      { kind: "domain", value: "x.example", action: "proxy" },
    ]);
  });
});

describe("custom rule list", () => {
  const rules: Rule[] = [
    { kind: "suffix", value: "example.com", action: "direct" },
    { kind: "cidr", value: "10.0.0.0/8", action: "proxy" },
    { kind: "keyword", value: "ads", action: "reject" },
  ];
  const english = (text: string) => ({ 直连: "Direct", 代理: "Proxy", 拒绝: "Reject" })[text] ?? text;

  it("finds rules by value, kind name and the shown action label", () => {
    expect(matchingRules(rules, "EXAMPLE", english)).toEqual([0]);
    expect(matchingRules(rules, "ip-cidr", english)).toEqual([1]);
    expect(matchingRules(rules, "reject", english)).toEqual([2]);
    expect(matchingRules(rules, "拒绝", english)).toEqual([]);
    expect(matchingRules(rules, "", english)).toEqual([0, 1, 2]);
  });

  it("swaps a rule with its neighbour and leaves the ends alone", () => {
    expect(moveRule(rules, 1, -1).map((rule) => rule.value)).toEqual(["10.0.0.0/8", "example.com", "ads"]);
    expect(moveRule(rules, 2, 1)).toEqual(rules);
    expect(moveRule(rules, 0, -1)).toEqual(rules);
  });
});

describe("tunnels", () => {
  it("adds the twentieth tunnel but not the twenty-first, moving the form to the next port", () => {
    let tunnels: Tunnel[] = [];
    let form: Tunnel = { ...INITIAL_TUNNEL_FORM, target: "example.com" };
    for (let count = 0; count < 20; count++) {
      const next = addTunnel(tunnels, form);
      expect(next, `tunnel ${count + 1}`).not.toBeNull();
      tunnels = next!.tunnels;
      expect(next!.form.target).toBe("");
      form = { ...next!.form, target: " example.com " };
    }
    expect(tunnels.map((tunnel) => tunnel.port)).toEqual(Array.from({ length: 20 }, (_, index) => 18080 + index));
    expect(tunnels[1]!.target).toBe("example.com");
    expect(addTunnel(tunnels, form)).toBeNull();
    expect(addTunnel([], { ...INITIAL_TUNNEL_FORM, target: "  " })).toBeNull();
  });
});

describe("DNS", () => {
  it("selects a preset only for exactly its address", () => {
    expect(dnsChoiceOf(SETTINGS)).toBe("auto");
    expect(dnsChoiceOf({ ...SETTINGS, dnsMode: "custom", dnsServers: ["https://dns.google/dns-query"] })).toBe("google");
    expect(dnsChoiceOf({ ...SETTINGS, dnsMode: "custom", dnsServers: ["https://dns.google/dns-query", "1.1.1.1"] })).toBe("custom");
    expect(dnsChoiceOf({ ...SETTINGS, dnsMode: "custom", dnsServers: ["9.9.9.9"] })).toBe("custom");
    expect(dnsChoiceOf({ ...SETTINGS, dnsMode: "system" })).toBeNull();
  });

  it("takes one address in the custom dialog and on the page", () => {
    expect(customDnsText(" 9.9.9.9 ")).toEqual({ server: "9.9.9.9" });
    expect(customDnsText("1.1.1.1 8.8.8.8")).toEqual({ error: "请填写一个 DNS 地址" });
    expect(customDnsText("   ")).toEqual({ error: "请填写一个 DNS 地址" });
    const custom = (dnsServers: string[]) => ({ ...SETTINGS, dnsMode: "custom" as const, dnsServers });
    expect(singleDnsError(custom([" 9.9.9.9 ", ""]), false)).toBe("");
    expect(singleDnsError(custom(["9.9.9.9", "1.1.1.1"]), false)).toBe("请输入单个 DNS 地址");
    expect(singleDnsError(custom([]), false)).toBe("请输入单个 DNS 地址");
    expect(singleDnsError(custom([]), true)).toBe("");
    expect(settingsToSave(custom([" 9.9.9.9 ", " "])).dnsServers).toEqual(["9.9.9.9"]);
  });
});

describe("IPv6 report", () => {
  it.each([
    ["本地网络支持 IPv6", "检测通过", "success"],
    ["当前线路支持 IPv6", "检测通过", "success"],
    ["暂未检测到可用 IPv6", "未检测成功", "unavailable"],
    ["连接线路后检测", "连接后可检测", "neutral"],
    ["连接后确认", "连接后可检测", "neutral"],
    ["当前连接已启用 IPv6", "已启用", "success"],
    ["当前连接未启用 IPv6", "未启用", "neutral"],
    ["本机 IPv6 不可用，未检测线路", "设备不支持，未检测", "neutral"],
    ["待确认", "未检测", "neutral"],
    ["线路暂无法确认", "未检测成功，可重试", "unavailable"],
    ["检测未完成", "未检测成功，可重试", "unavailable"],
    ["something else", "something else", "neutral"],
  ])("shows %s as %s", (text, short, tone) => {
    expect(ipv6Status(text, false)).toEqual({ text: short, tone });
  });

  it("says checking while a check runs and not checked without a result", () => {
    expect(ipv6Status("本地网络支持 IPv6", true).text).toBe("检测中…");
    expect(ipv6Status(null, false).text).toBe("未检测");
  });
});

describe("LAN and memory figures", () => {
  it("shows the address with its port when both are known", () => {
    expect(lanAddress({ address: "192.0.2.7", port: 18888, running: true, devices: [] })).toBe("192.0.2.7:18888");
    expect(lanAddress({ address: "192.0.2.7", port: null, running: false, devices: [] })).toBe("192.0.2.7");
    expect(lanAddress({ address: "", port: 18888, running: false, devices: [] })).toBe("未获取到局域网地址");
    expect(lanAddress(null)).toBe("未获取到局域网地址");
  });

  it("shows mebibytes with one decimal", () => {
    expect(megabytes(1.5 * 1024 * 1024, "en")).toBe("1.5 MB");
    expect(megabytes(123_456_789, "ru")).toBe("117,7 MB");
    expect(megabytes(null, "en")).toBe("—");
  });
});
