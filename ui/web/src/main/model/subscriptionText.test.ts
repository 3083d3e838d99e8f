import { readFileSync } from "node:fs";
import { join } from "node:path";
import { stringify } from "yaml";
import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { isNoticeLine, withoutNotices } from "../stores/lines";
import { airportRules, parseAccountText, parseProxyDocument, parseShareLink, parseSubscription, type Line } from "./subscriptionText";

const b64 = (value: string) => Buffer.from(value, "utf8").toString("base64");
const b64url = (value: string) => Buffer.from(value, "utf8").toString("base64url");
const OWN = { name: "Own", protocol: "ssh", server: "o.example", port: 22, parameters: { username: "root" } };
const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const plain = (line: Line) => JSON.parse(JSON.stringify(line)) as unknown;
// Tables the backend's tests read as well (lines/testdata).
const BACKEND_TESTDATA = join(__dirname, "../../../../../lines/testdata");
const testdata = <T>(name: string) => JSON.parse(readFileSync(join(BACKEND_TESTDATA, name), "utf8")) as T;
const refusal = (read: () => unknown): unknown => {
  try {
    read();
  } catch (failure) {
    return failure;
  }
  return "accepted";
};

describe("share links", () => {
  const vmess = (fields: Record<string, unknown>) => `vmess://${b64(JSON.stringify(fields))}`;
  const cases: { link: string; line: unknown }[] = [
    {
      link: `ss://${b64url("aes-256-gcm:p@ss:word")}@us01.example:8388#%F0%9F%87%BA%F0%9F%87%B8%20US`,
      line: { name: "🇺🇸 US", protocol: "ss", server: "us01.example", port: 8388, parameters: { cipher: "aes-256-gcm", password: "p@ss:word" } },
    },
    {
      link: "ss://chacha20-ietf-poly1305:secret@[2001:db8::1]:443",
      line: { name: "订阅线路 1", protocol: "ss", server: "2001:db8::1", port: 443, parameters: { cipher: "chacha20-ietf-poly1305", password: "secret" } },
    },
    {
      link: `ss://${b64("aes-128-gcm:pw@legacy.example:8000")}#Legacy`,
      line: { name: "Legacy", protocol: "ss", server: "legacy.example", port: 8000, parameters: { cipher: "aes-128-gcm", password: "pw" } },
    },
    {
      link: vmess({ ps: "HK ws", add: "hk.example", port: "8443", id: UUID, aid: "2", scy: "aes-128-gcm", tls: "tls", sni: "sni.example", net: "ws", path: "/ray", host: "" }),
      line: {
        name: "HK ws",
        protocol: "vmess",
        server: "hk.example",
        port: 8443,
        parameters: { uuid: UUID, alterId: 2, cipher: "aes-128-gcm", tls: true, servername: "sni.example", network: "ws", "ws-opts": { path: "/ray", headers: { Host: "hk.example" } } },
      },
    },
    {
      link: vmess({ add: "g.example", port: 443, id: UUID, net: "grpc" }),
      line: {
        name: "订阅线路 1",
        protocol: "vmess",
        server: "g.example",
        port: 443,
        parameters: { uuid: UUID, alterId: 0, cipher: "auto", network: "grpc", "grpc-opts": { "grpc-service-name": "" } },
      },
    },
    {
      link: vmess({ ps: "plain", add: "t.example", port: 80, id: UUID, net: "tcp" }),
      line: { name: "plain", protocol: "vmess", server: "t.example", port: 80, parameters: { uuid: UUID, alterId: 0, cipher: "auto" } },
    },
    {
      link: `vless://${UUID}@jp.example:443?security=reality&pbk=KEY&fp=chrome&flow=xtls-rprx-vision&sni=www.example&alpn=h2,http/1.1#JP`,
      line: {
        name: "JP",
        protocol: "vless",
        server: "jp.example",
        port: 443,
        parameters: {
          uuid: UUID,
          servername: "www.example",
          flow: "xtls-rprx-vision",
          tls: true,
          "reality-opts": { "public-key": "KEY", "short-id": "" },
          "client-fingerprint": "chrome",
          alpn: ["h2", "http/1.1"],
        },
      },
    },
    {
      link: `vless://${UUID}@ws.example?security=tls&type=ws&path=%2Fws&host=cdn.example`,
      line: {
        name: "订阅线路 1",
        protocol: "vless",
        server: "ws.example",
        port: 443,
        parameters: { uuid: UUID, tls: true, network: "ws", "ws-opts": { path: "/ws", headers: { Host: "cdn.example" } } },
      },
    },
    {
      link: "trojan://pa%24s@sg.example:443?peer=peer.example&type=grpc&serviceName=svc#SG",
      line: {
        name: "SG",
        protocol: "trojan",
        server: "sg.example",
        port: 443,
        parameters: { password: "pa$s", sni: "peer.example", network: "grpc", "grpc-opts": { "grpc-service-name": "svc" } },
      },
    },
    {
      link: "hysteria2://secret@tw.example:8443?sni=tw.example&obfs=salamander&obfs-password=x#TW",
      line: {
        name: "TW",
        protocol: "hysteria2",
        server: "tw.example",
        port: 8443,
        parameters: { password: "secret", sni: "tw.example", obfs: "salamander", "obfs-password": "x" },
      },
    },
    {
      link: "hy2://secret@hy.example:9443?insecure=0",
      line: { name: "订阅线路 1", protocol: "hysteria2", server: "hy.example", port: 9443, parameters: { password: "secret" } },
    },
    {
      link: `tuic://${UUID}:tuic-pass@tu.example:10443?alpn=h3&sni=tu.example#TUIC`,
      line: { name: "TUIC", protocol: "tuic", server: "tu.example", port: 10443, parameters: { uuid: UUID, password: "tuic-pass", sni: "tu.example", alpn: ["h3"] } },
    },
  ];
  it.each(cases)("parses $link", ({ link, line }) => {
    expect(plain(parseShareLink(link, 0))).toEqual(line);
  });

  const refusals: [string, string][] = [
    ["socks5://user:pass@s.example:1080", "链接协议 socks5 暂不支持，请使用 Clash YAML 订阅"],
    ["ssr://abc", "链接协议 ssr 暂不支持，请使用 Clash YAML 订阅"],
    [`ss://${b64url("aes-256-gcm:pw")}@s.example:443?plugin=obfs-local`, "SS 插件链接请使用 Clash YAML 订阅以保留完整参数"],
    ["ss://:pw@s.example:443", "SS 凭据无效"],
    [`ss://${b64url("no-colon")}@s.example:443`, "SS 凭据无效"],
    [`vless://${UUID}@v.example:443?spx=%2F`, "链接参数 spx 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vless://${UUID}@v.example:443?allowInsecure=1`, "订阅请求跳过证书校验，请改用带可信证书的节点"],
    ["hysteria2://pw@h.example:443?insecure=1", "订阅请求跳过证书校验，请改用带可信证书的节点"],
    // Standard keys are taken when they say the default, and refused when what they say would be lost.
    [`vless://${UUID}@v.example:443?encryption=aes-128-gcm`, "链接参数 encryption=aes-128-gcm 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vless://${UUID}@v.example:443?type=tcp&headerType=http`, "链接参数 headerType=http 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vless://${UUID}@v.example:443?security=xtls&flow=xtls-rprx-direct`, "链接参数 security=xtls 暂不能无损转换，请使用 Clash YAML 订阅"],
    ["trojan://pw@t.example:443?security=none", "链接参数 security=none 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vless://${UUID}@v.example:443?allowinsecure=1`, "订阅请求跳过证书校验，请改用带可信证书的节点"],
    ["trojan://pw@t.example:443?allowInsecure=true", "订阅请求跳过证书校验，请改用带可信证书的节点"],
    ["hy2://pw@h.example:443?insecure=TRUE", "订阅请求跳过证书校验，请改用带可信证书的节点"],
    [`vless://${UUID}@v.example:443?congestion_control=bbr`, "链接参数 congestion_control 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vmess://${b64(JSON.stringify({ add: "v.example", port: 443, id: UUID, net: "tcp", type: "srtp" }))}`, "链接参数 type=srtp 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vmess://${b64(JSON.stringify({ add: "v.example", port: 443, id: UUID, net: "grpc", type: "multi" }))}`, "链接参数 type=multi 暂不能无损转换，请使用 Clash YAML 订阅"],
    [`vmess://${b64(JSON.stringify({ add: "v.example", port: 443, id: UUID, tls: "xtls" }))}`, "链接参数 tls=xtls 暂不能无损转换，请使用 Clash YAML 订阅"],
    // A host that decodes to something no host holds is no host.
    ["trojan://pw@a%2Fb.example:443", "订阅节点地址或端口无效"],
    ["trojan://pw@%E4%BE%8B%40x.example:443", "订阅节点地址或端口无效"],
    [`vless://${UUID}@v.example:443?type=h2`, "订阅传输方式暂不能转换"],
    [`vmess://${b64(JSON.stringify({ add: "v.example", port: 443, id: UUID, net: "kcp" }))}`, "VMess 订阅传输方式暂不支持"],
    [`vmess://${b64(JSON.stringify({ add: "", port: 443, id: UUID }))}`, "订阅节点地址或端口无效"],
    [`vmess://${b64(JSON.stringify({ add: "v.example", port: 70000, id: UUID }))}`, "订阅节点地址或端口无效"],
    ["trojan://pw@t.example:0", "订阅节点地址或端口无效"],
  ];
  it.each(refusals)("refuses %s", (link, text) => {
    expect(refusal(() => parseShareLink(link, 0))).toBe(text);
  });
});

// The cases of lines/testdata/subscription_lines.json: the backend builds each line's kernel
// configuration, checks it against what the text says and has the stand-in kernel test it.
describe("subscriptions as operators and link writers publish them", () => {
  const cases = testdata<{ case: string; text: string; lines: unknown[] }[]>("subscription_lines.json");
  it.each(cases)("$case", ({ text, lines }) => {
    expect(parseSubscription(text).map(plain)).toEqual(lines);
  });
});

describe("subscription text", () => {
  it("reads a base64 block of links and names unnamed ones by position", () => {
    const named = [1, 2, 3].map((n) => `vless://${UUID}@n${n}.example:443#Line%20${n}`).join("\n");
    expect(parseSubscription(b64(named)).map((line) => line.name)).toEqual(["Line 1", "Line 2", "Line 3"]);
    const unnamed = [1, 2, 3].map((n) => `vless://${UUID}@n${n}.example:443`).join("\r\n\n");
    expect(parseSubscription(b64url(`\n${unnamed}\n`)).map((line) => line.name)).toEqual(["订阅线路 1", "订阅线路 2", "订阅线路 3"]);
  });

  it("fails the whole subscription for one refused link, naming the line and what refused it", () => {
    const vmess = (fields: Record<string, unknown>) => `vmess://${b64(JSON.stringify(fields))}`;
    const cases: [string[], string][] = [
      [[`vless://${UUID}@a.example:443#A`, `vless://${UUID}@b.example:443?allowInsecure=1#B`], "第 2 条线路“B”：订阅请求跳过证书校验，请改用带可信证书的节点"],
      [[`vless://${UUID}@a.example:443#A`, `vless://${UUID}@b.example:443?spx=%2F`], "第 2 条线路“订阅线路 2”：链接参数 spx 暂不能无损转换，请使用 Clash YAML 订阅"],
      [[vmess({ ps: "香港 01", add: "v.example", port: 443, id: UUID, net: "kcp" })], "第 1 条线路“香港 01”：VMess 订阅传输方式暂不支持"],
      [[vmess({ ps: " ", add: "v.example", port: 443, id: UUID, net: "grpc", type: "multi" }) + "#%E9%A6%99%E6%B8%AF"], "第 1 条线路“香港”：链接参数 type=multi 暂不能无损转换，请使用 Clash YAML 订阅"],
      // A control character in a name is refused for what it is.
      [["trojan://pw@t.example:443#A", "trojan://pw@t.example:443#A%07B"], "第 2 条线路“A\\u0007B”：线路名称含控制字符"],
      [[vmess({ ps: "x\u0085y", add: "v.example", port: 443, id: UUID })], "第 1 条线路“x\\u0085y”：线路名称含控制字符"],
    ];
    for (const [links, text] of cases) expect(refusal(() => parseSubscription(links.join("\n")))).toBe(text);
  });

  it("shows those refusals in every language", () => {
    const text = "第 2 条线路“B”：链接参数 spx 暂不能无损转换，请使用 Clash YAML 订阅";
    expect(translate(text, "en")).toBe("Server 2 “B”: Link parameter spx cannot be converted losslessly. Use a Clash YAML subscription.");
    expect(translate(text, "ru")).toBe("Сервер 2 «B»: Параметр ссылки spx нельзя преобразовать без потерь. Используйте подписку Clash YAML.");
    expect(translate("第 1 条线路：缺少协议类型 type", "en")).toBe("Server 1: The protocol type (type) is missing");
    expect(translate("第 3 条线路“A\\u0007”：线路名称含控制字符", "ru")).toBe("Сервер 3 «A\\u0007»: Имя сервера содержит управляющий символ");
    expect(translate("YAML 别名展开后超过 4MB", "en")).toBe("YAML aliases expand beyond 4 MB");
  });

  it("limits size and line count", () => {
    expect(() => parseSubscription("x".repeat(1_048_577))).toThrow("订阅超过 1MB");
    const links = (count: number) => Array.from({ length: count }, (_, i) => `trojan://pw@h${i}.example:443`).join("\n");
    expect(parseSubscription(links(200))).toHaveLength(200);
    expect(() => parseSubscription(links(201))).toThrow("订阅最多支持 200 条线路");
  });

  it("reads YAML and JSON documents, Clash entries and the client's own lines", () => {
    const yaml = stringify({
      proxies: [
        { name: "H", type: "http", server: "h.example", port: 8080, tls: true, username: "u" },
        { name: "S", type: "socks5", server: "s.example", port: 1080, tls: true },
        { name: "W", type: "wireguard", server: "w.example", port: 51820, "amnezia-wg-option": { jc: 4 } },
        { name: "T", type: "ss", server: "t.example", cipher: "aes-128-gcm", password: "p", plugin: "shadow-tls" },
        { name: "P", type: "http", server: "p.example", port: 3128 },
      ],
    });
    expect(parseSubscription(yaml).map((line) => [line.protocol, line.port])).toEqual([
      ["https", 8080],
      ["socks5-tls", 1080],
      ["awg", 51820],
      ["ss-shadowtls", 443],
      ["http", 3128],
    ]);
    expect(plain(parseSubscription(yaml)[0]!)).toEqual({ name: "H", protocol: "https", server: "h.example", port: 8080, parameters: { tls: true, username: "u" } });

    const own = JSON.stringify([{ name: "Own", protocol: "ssh", server: "o.example", port: 22, parameters: { username: "root" } }]);
    expect(plain(parseSubscription(own)[0]!)).toEqual({ name: "Own", protocol: "ssh", server: "o.example", port: 22, parameters: { username: "root" } });
  });

  it("accepts 200 document entries and refuses 201, none, or no list", () => {
    const doc = (count: number) => stringify({ proxies: Array.from({ length: count }, (_, i) => ({ name: `n${i}`, type: "trojan", server: "t.example", port: 443, password: "p" })) });
    expect(parseProxyDocument(doc(200))).toHaveLength(200);
    const refused = "请提供 1–200 条独立节点（Clash proxies 或本客户端线路数组）";
    for (const text of [doc(201), doc(0), "proxies: 3", "[unclosed", "just words"]) expect(() => parseSubscription(text)).toThrow(refused);
    expect(() => parseProxyDocument("x".repeat(1_048_577))).toThrow("导入内容不能超过 1MB");
  });

  it.each([
    [[{ name: "a", type: "trojan", server: "t", port: 1 }, "text"], "第 2 条线路格式无效"],
    [[{ name: "a", type: "ss", server: "s", "dialer-proxy": "other" }], "第 1 条节点引用其他代理，暂不能作为独立线路导入"],
    [[{ name: "a", type: "ss", server: "s" }, { name: "b", type: "socks6", server: "s" }], "第 2 条线路协议尚不支持：socks6"],
    // Ports hold to the share links' range and to decimal digits.
    [[{ name: "a", type: "trojan", server: "t", port: "0x1bb" }], "第 1 条线路格式无效"],
    [[{ name: "a", type: "trojan", server: "t", port: 443 }, { name: "b", type: "trojan", server: "t", port: 99999 }], "第 2 条线路格式无效"],
    [[{ name: "a", type: "trojan", server: "t", port: 0 }], "第 1 条线路格式无效"],
    [[{ name: "a", type: "trojan", server: "t", port: 443.5 }], "第 1 条线路格式无效"],
    [[{ name: "a", type: "trojan", server: "t", port: "1e3" }], "第 1 条线路格式无效"],
    [[{ name: "a", type: "trojan", server: "t", port: true }], "第 1 条线路格式无效"],
    // The client's own array form: every field the backend's reader needs, named by line.
    [[OWN, { ...OWN, port: 65536 }], "第 2 条线路格式无效"],
    [[{ ...OWN, port: "22" }], "第 1 条线路格式无效"],
    [[{ ...OWN, name: null }], "第 1 条线路格式无效"],
    [[{ ...OWN, server: undefined }], "第 1 条线路格式无效"],
    [[{ ...OWN, protocol: ["ssh"] }], "第 1 条线路格式无效"],
    [[OWN, OWN, { ...OWN, protocol: "socks6" }], "第 3 条线路协议尚不支持：socks6"],
  ])("refuses document entries %#", (entries, text) => {
    expect(() => parseProxyDocument(JSON.stringify(entries))).toThrow(text);
  });

  it("reads a document's ports as whole numbers or decimal digits", () => {
    const ports = (port: unknown) => parseProxyDocument(JSON.stringify([{ name: "a", type: "trojan", server: "t", port }]))[0]!.port;
    expect([ports(1), ports(65535), ports("8443"), ports(undefined)]).toEqual([1, 65535, 8443, 443]);
    expect(parseProxyDocument("proxies:\n  - {name: a, type: trojan, server: t, port: 0x1bb}\n")[0]!.port).toBe(443);
  });

  it("keeps prototype keys of a document out of lines and prototypes", () => {
    const json = '[{"name":"a","type":"trojan","server":"t.example","port":443,"__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},"ws-opts":{"__proto__":{"polluted":true},"path":"/"}}]';
    const yaml = 'proxies:\n  - name: b\n    type: trojan\n    server: t.example\n    __proto__: {polluted: true}\n    ws-opts: {__proto__: {polluted: true}, path: /}\n';
    const own = '[{"name":"c","protocol":"trojan","server":"t.example","port":443,"parameters":{"__proto__":{"polluted":true},"password":"p"}}]';
    for (const text of [json, yaml, own]) {
      const [line] = parseSubscription(text);
      const parameters = line!.parameters;
      expect(Object.keys(parameters)).not.toContain("__proto__");
      expect(Object.keys(parameters)).not.toContain("constructor");
      expect((parameters as { polluted?: unknown }).polluted).toBeUndefined();
      const wsOpts = parameters["ws-opts"] as Record<string, unknown> | undefined;
      if (wsOpts) {
        expect(Object.keys(wsOpts)).toEqual(["path"]);
        expect((wsOpts as { polluted?: unknown }).polluted).toBeUndefined();
      }
      expect(JSON.stringify(parameters)).not.toContain("polluted");
    }
    expect(({} as { polluted?: unknown }).polluted).toBeUndefined();
  });
});

describe("account text with native lines", () => {
  const kvr = (id: string, over: Record<string, unknown> = {}) => ({
    name: "Native",
    protocol: "vexpath",
    server: "kvr.example",
    port: 443,
    parameters: { kvr_node_id: id },
    ...over,
  });
  const ID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

  it("puts native lines after the text's lines, dropping native lines from the text", () => {
    const text = JSON.stringify([
      { name: "T", type: "trojan", server: "t.example", port: 443, password: "p" },
      { name: "V", type: "vexpath", server: "v.example", port: 443 },
    ]);
    const result = parseAccountText(text, [kvr(ID)]);
    expect(result.warning).toBeUndefined();
    expect(result.nodes.map(plain)).toEqual([
      { name: "T", protocol: "trojan", server: "t.example", port: 443, parameters: { password: "p" } },
      { name: "Native", protocol: "vexpath", server: "kvr.example", port: 443, parameters: { kvr_node_id: ID.toLowerCase() } },
    ]);
  });

  it("keeps the native lines with a warning when the text cannot be read", () => {
    expect(parseAccountText("proxies: nothing", [kvr(ID)])).toEqual({ nodes: [expect.objectContaining({ name: "Native" })], warning: "原有订阅暂无法解析，本次仅同步 KVR 线路" });
    expect(() => parseAccountText("proxies: nothing", [])).toThrow("请提供 1–200 条独立节点（Clash proxies 或本客户端线路数组）");
    expect(parseAccountText("   ", undefined)).toEqual({ nodes: [] });
  });

  it.each([
    [{}, "KVR 线路列表无效"],
    [Array.from({ length: 1001 }, () => kvr(ID)), "KVR 线路列表无效"],
    [["text"], "KVR 线路格式无效"],
    [[kvr(ID, { protocol: "vless" })], "KVR 线路包含无效字段"],
    [[kvr(ID, { name: "  " })], "KVR 线路包含无效字段"],
    [[kvr(ID, { name: "n".repeat(101) })], "KVR 线路包含无效字段"],
    [[kvr(ID, { server: "a/b" })], "KVR 线路包含无效字段"],
    [[kvr(ID, { server: "a b" })], "KVR 线路包含无效字段"],
    [[kvr(ID, { server: "s".repeat(254) })], "KVR 线路包含无效字段"],
    [[kvr(ID, { port: 65536 })], "KVR 线路包含无效字段"],
    [[kvr(ID, { port: "443" })], "KVR 线路包含无效字段"],
    [[kvr(ID, { parameters: { kvr_node_id: ID, extra: 1 } })], "KVR 线路包含无效字段"],
    [[kvr("not-a-uuid")], "KVR 线路包含无效字段"],
    [[kvr(ID), kvr(ID.toLowerCase(), { name: "Other" })], "KVR 线路标识重复"],
  ])("refuses native list %#", (list, text) => {
    expect(() => parseAccountText("", list)).toThrow(text);
  });
});

describe("operator rules", () => {
  it("takes rules and group names from a document", () => {
    const text = stringify({
      proxies: [],
      "proxy-groups": [{ name: "节点选择" }, { name: null }, { name: "g".repeat(201) }, "x", { name: "自动选择" }],
      rules: ["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,节点选择"],
    });
    expect(airportRules(text)).toEqual({ rules: ["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,节点选择"], targets: ["节点选择", "自动选择"] });
    // A group named by an unquoted number is named by that text, as the kernel reads it.
    expect(airportRules("proxy-groups:\n  - name: 007\nrules:\n  - MATCH,007\n").targets).toEqual(["007"]);
  });

  it.each([
    ["links only", "vless://x@y:443", { rules: [], targets: [] }],
    ["an empty rule list with groups", "proxy-groups:\n  - name: A\nrules: []\n", { rules: [], targets: [] }],
    ["a list document", "[1, 2]", { rules: [], targets: [] }],
    ["a rule that is not text", "rules:\n  - 1\n", { rules: [], targets: [], error: "规则格式无效或超过 1000 条" }],
    ["a rule too long", `rules:\n  - ${"D".repeat(1025)}\n`, { rules: [], targets: [], error: "规则格式无效或超过 1000 条" }],
    ["too many rules", `rules:\n${"  - MATCH,DIRECT\n".repeat(1001)}`, { rules: [], targets: [], error: "规则格式无效或超过 1000 条" }],
    ["broken YAML", "rules: [unclosed\n", { rules: [], targets: [], error: "机场规则 YAML 格式无效" }],
    ["a text over 1MB", `rules:\n${"#".repeat(1_048_576)}`, { rules: [], targets: [], error: "订阅超过 1MB，无法校验规则" }],
  ])("%s", (_, text, expected) => {
    expect(airportRules(text)).toEqual(expected);
  });

  it("takes rules written once and used through aliases, and refuses a document whose aliases expand too far", () => {
    const uses = Array.from({ length: 300 }, () => "*a").join(", ");
    expect(airportRules(`base: &a MATCH,DIRECT\nrules: [${uses}]\n`).rules).toHaveLength(300);
    expect(airportRules(`${aliasBomb()}rules: [MATCH,DIRECT]\n`)).toEqual({ rules: [], targets: [], error: "机场规则 YAML 格式无效" });
  });
});

// Nine levels of ten aliases each: a few hundred characters that would expand to a billion.
function aliasBomb(): string {
  let text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (let level = 1; level <= 9; level++) text += `l${level}: &l${level} [${Array.from({ length: 10 }, () => `*l${level - 1}`).join(", ")}]\n`;
  return text;
}

describe("YAML documents as operators write them", () => {
  it("applies merge keys, explicit keys first, then merged maps in order", () => {
    const text = [
      "base: &b {type: ss, cipher: aes-128-gcm, password: x, udp: true}",
      "more: &m {password: y, plugin: obfs, udp: false}",
      "proxies:",
      "  - {<<: *b, name: a, server: h, port: 1}",
      "  - {<<: [*m, *b], name: b, server: h, port: 2, udp: true}",
      "  - {type: trojan, <<: *b, name: c, server: h, port: 3}",
    ].join("\n");
    expect(parseSubscription(text).map(plain)).toEqual([
      { name: "a", protocol: "ss", server: "h", port: 1, parameters: { cipher: "aes-128-gcm", password: "x", udp: true } },
      { name: "b", protocol: "ss", server: "h", port: 2, parameters: { udp: true, password: "y", plugin: "obfs", cipher: "aes-128-gcm" } },
      { name: "c", protocol: "trojan", server: "h", port: 3, parameters: { cipher: "aes-128-gcm", password: "x", udp: true } },
    ]);
  });

  it("keeps what the kernel reads as text as it was written", () => {
    const text = [
      "proxies:",
      "  - {name: 001, type: ss, server: h, port: 0443, cipher: aes-128-gcm, password: 012345}",
      "  - {name: b, type: vless, server: h, port: 443, uuid: u, tls: true, reality-opts: {public-key: k, short-id: 0123}}",
      "  - {name: c, type: trojan, server: h, port: 443, password: true, alpn: [h2], ws-opts: {headers: {Host: 1e3}}}",
      "  - {name: d, type: hysteria2, server: h, port: 443, password: 1.50, up: 100, udp: false}",
    ].join("\n");
    const [a, b, c, d] = parseSubscription(text).map(plain) as Line[];
    expect([a!.name, a!.port, a!.parameters.password]).toEqual(["001", 443, "012345"]);
    expect(b!.parameters["reality-opts"]).toEqual({ "public-key": "k", "short-id": "0123" });
    expect(c!.parameters).toEqual({ password: "true", alpn: ["h2"], "ws-opts": { headers: { Host: "1e3" } } });
    // Options that are numbers and switches stay numbers and switches.
    expect(d!.parameters).toEqual({ password: "1.50", up: 100, udp: false });
  });

  it("reads 200 entries that share one anchor, and refuses an alias bomb", () => {
    const entries = Array.from({ length: 200 }, (_, i) => `  - {<<: *common, name: n${i}, server: h${i}.example}`).join("\n");
    const lines = parseSubscription(`common: &common {type: trojan, port: 443, password: p, sni: s.example}\nproxies:\n${entries}\n`);
    expect(lines).toHaveLength(200);
    expect(plain(lines[199]!)).toEqual({ name: "n199", protocol: "trojan", server: "h199.example", port: 443, parameters: { password: "p", sni: "s.example" } });
    expect(refusal(() => parseSubscription(`${aliasBomb()}proxies:\n  - {name: a, type: trojan, server: h, port: 1, x: *l9}\n`))).toBe("YAML 别名展开后超过 4MB");
    expect(refusal(() => parseSubscription("a: &a [1, *a]\nproxies:\n  - {name: a, type: ss, server: h, port: 1, x: *a}\n"))).toBe(
      "请提供 1–200 条独立节点（Clash proxies 或本客户端线路数组）",
    );
  });

  it.each([
    ["proxies:\n  - {name: a, server: h, port: 1, password: p}\n", "第 1 条线路“a”：缺少协议类型 type"],
    ["base: &b {cipher: x}\nproxies:\n  - {<<: *b, server: h, port: 1}\n", "第 1 条线路：缺少协议类型 type"],
    ['[{"name":"ok","type":"ss","server":"h","port":1},{"name":"b\\u0001","type":"ss","server":"h","port":1}]', "第 2 条线路“b\\u0001”：线路名称含控制字符"],
    ['[{"name":"a","type":"ss","server":"h\\nx","port":1}]', "第 1 条线路“a”：订阅节点地址或端口无效"],
  ])("refuses %s naming the line", (text, expected) => {
    expect(refusal(() => parseSubscription(text))).toBe(expected);
  });
});

describe("notice lines", () => {
  it("removes notice lines and keeps real ones", () => {
    const names = ["剩余流量：10 GB", "2025-01-31 到期", "Expire: 2025-01-31", "Expressway 1", "🇭🇰 香港 01"];
    expect(withoutNotices(names.map((name) => ({ name }))).map((line) => line.name)).toEqual(["Expressway 1", "🇭🇰 香港 01"]);
  });

  it("answers the backend's table of names alike", () => {
    const names = testdata<{ name: string; notice: boolean }[]>("notice_names.json");
    expect(names.map(({ name }) => ({ name, notice: isNoticeLine(name) }))).toEqual(names);
  });
});
