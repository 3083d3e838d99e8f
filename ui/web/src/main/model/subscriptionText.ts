// The operator's subscription text (share links, a base64 block of them, a YAML or JSON proxy
// document) turned into the lines the backend stores, plus the operator's routing rules taken
// from the same text. Every refusal is one Chinese text that the caller shows unchanged; the
// backend checks the lines again when it saves them.
import { parse as parseYaml } from "yaml";
import { PROTOCOL_NAMES } from "./protocols";

export type Parameters = Record<string, unknown>;

export interface Line {
  name: string;
  protocol: string;
  server: string;
  port: number;
  parameters: Parameters;
}

export interface AccountLines {
  nodes: Line[];
  warning?: string;
}

export interface AirportRules {
  rules: string[];
  targets: string[];
  error?: string;
}

export const TEXT_LIMIT = 1_048_576;
export const LINE_LIMIT = 200;
export const KVR_LIMIT = 1000;
export const RULE_LIMIT = 1000;
export const RULE_LENGTH_LIMIT = 1024;
export const TARGET_NAME_LIMIT = 200;
export const YAML_ALIAS_LIMIT = 20;

const LINK_SCHEMES = ["ss", "vmess", "vless", "trojan", "hysteria2", "hy2", "tuic"];
const DOCUMENT_ENTRIES_ERROR = "请提供 1–200 条独立节点（Clash proxies 或本客户端线路数组）";
const ADDRESS_ERROR = "订阅节点地址或端口无效";
const LEGACY_WARNING = "原有订阅暂无法解析，本次仅同步 KVR 线路";

// Keys that would reach a prototype when a document's map is copied into an ordinary object,
// or shadow one; no kernel option carries these names.
const UNSAFE_KEYS = new Set(["__proto__", "constructor", "prototype"]);

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (!isObject(value)) return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// A deep copy of a document value in which maps are null-prototype objects without the unsafe
// keys, so nothing read from the operator's text can change what an object inherits.
export function cleanValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(cleanValue);
  if (isObject(value)) {
    const copy: Record<string, unknown> = Object.create(null);
    for (const key of Object.keys(value)) {
      if (!UNSAFE_KEYS.has(key)) copy[key] = cleanValue(value[key]);
    }
    return copy;
  }
  return value;
}

function emptyParameters(): Parameters {
  return Object.create(null) as Parameters;
}

function text(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

function readYaml(source: string): unknown {
  return parseYaml(source, { maxAliasCount: YAML_ALIAS_LIMIT });
}

// Standard or URL-safe base64 to text; null when it is not base64 or not UTF-8.
export function decodeBase64Text(source: string): string | null {
  const normalised = source.replace(/-/g, "+").replace(/_/g, "/").replace(/\s+/g, "");
  if (normalised === "" || !/^[A-Za-z0-9+/]*={0,2}$/.test(normalised)) return null;
  let binary: string;
  try {
    binary = atob(normalised);
  } catch {
    return null;
  }
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// ---- share links ---------------------------------------------------------------------------

const LINK_QUERY_KEYS = new Set([
  "sni",
  "peer",
  "security",
  "type",
  "host",
  "path",
  "serviceName",
  "flow",
  "fp",
  "pbk",
  "sid",
  "alpn",
  "insecure",
  "allowInsecure",
  "obfs",
  "obfs-password",
]);

function decodeComponent(value: string): string {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

function validPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535;
}

function finish(line: Line): Line {
  if (line.server === "" || !validPort(line.port)) throw ADDRESS_ERROR;
  return line;
}

function fallbackName(fragment: string, position: number): string {
  return fragment !== "" ? fragment : `订阅线路 ${position + 1}`;
}

function splitFragment(link: string): [string, string] {
  const hash = link.indexOf("#");
  return hash < 0 ? [link, ""] : [link.slice(0, hash), link.slice(hash + 1)];
}

function parseVmess(link: string, position: number): Line {
  const [body, fragment] = splitFragment(link.slice("vmess://".length));
  const decoded = decodeBase64Text(body);
  let document: unknown;
  try {
    document = decoded === null ? null : JSON.parse(decoded);
  } catch {
    document = null;
  }
  if (!isObject(document)) throw ADDRESS_ERROR;
  const server = text(document.add);
  const parameters = emptyParameters();
  parameters.uuid = text(document.id);
  const alterId = document.aid === undefined || document.aid === null || document.aid === "" ? 0 : Number(document.aid);
  parameters.alterId = Number.isFinite(alterId) ? alterId : 0;
  parameters.cipher = text(document.scy) || "auto";
  if (document.tls === "tls") parameters.tls = true;
  if (text(document.sni) !== "") parameters.servername = text(document.sni);
  const network = text(document.net);
  if (network !== "" && network !== "tcp") {
    if (network === "ws") {
      parameters.network = "ws";
      parameters["ws-opts"] = { path: text(document.path) || "/", headers: { Host: text(document.host) || server } };
    } else if (network === "grpc") {
      parameters.network = "grpc";
      parameters["grpc-opts"] = { "grpc-service-name": text(document.path) };
    } else {
      throw "VMess 订阅传输方式暂不支持";
    }
  }
  const name = document.ps !== undefined && document.ps !== null ? text(document.ps) : fallbackName(decodeComponent(fragment), position);
  return finish({ name, protocol: "vmess", server, port: Number(document.port), parameters });
}

function parseUrl(link: string): URL {
  try {
    return new URL(link);
  } catch {
    throw ADDRESS_ERROR;
  }
}

function serverOf(url: URL): string {
  return url.hostname.replace(/^\[/, "").replace(/\]$/, "");
}

function portOf(url: URL): number {
  return url.port === "" ? 443 : Number(url.port);
}

function parseSs(url: URL, name: string): Line {
  const user = decodeComponent(url.username);
  let credentials: string;
  if (url.password !== "") credentials = `${user}:${decodeComponent(url.password)}`;
  else if (user.includes(":")) credentials = user;
  else credentials = decodeBase64Text(user) ?? "";
  const colon = credentials.indexOf(":");
  if (colon <= 0) throw "SS 凭据无效";
  if (url.searchParams.has("plugin")) throw "SS 插件链接请使用 Clash YAML 订阅以保留完整参数";
  const parameters = emptyParameters();
  parameters.cipher = credentials.slice(0, colon);
  parameters.password = credentials.slice(colon + 1);
  return finish({ name, protocol: "ss", server: serverOf(url), port: portOf(url), parameters });
}

function parseUserLink(url: URL, scheme: string, name: string): Line {
  const protocol = scheme === "hy2" ? "hysteria2" : scheme;
  const query = url.searchParams;
  for (const key of query.keys()) {
    if (!LINK_QUERY_KEYS.has(key)) throw `链接参数 ${key} 暂不能无损转换，请使用 Clash YAML 订阅`;
  }
  if (query.get("insecure") === "1" || query.get("allowInsecure") === "1") throw "订阅请求跳过证书校验，请改用带可信证书的节点";
  const server = serverOf(url);
  const parameters = emptyParameters();
  const user = decodeComponent(url.username);
  if (protocol === "vless" || protocol === "tuic") parameters.uuid = user;
  else parameters.password = user;
  if (protocol === "tuic") parameters.password = decodeComponent(url.password);
  const sni = query.get("sni") || query.get("peer") || "";
  if (sni !== "") parameters[protocol === "vless" || protocol === "trojan" ? "servername" : "sni"] = sni;
  if (protocol === "vless") {
    const flow = query.get("flow");
    if (flow !== null) parameters.flow = flow;
    const security = query.get("security");
    if (security === "tls" || security === "reality") parameters.tls = true;
    if (security === "reality") parameters["reality-opts"] = { "public-key": query.get("pbk") ?? "", "short-id": query.get("sid") ?? "" };
    const fingerprint = query.get("fp");
    if (fingerprint !== null) parameters["client-fingerprint"] = fingerprint;
  }
  const alpn = query.get("alpn");
  if (alpn !== null) parameters.alpn = alpn.split(",");
  const transport = query.get("type");
  if (transport !== null && transport !== "tcp") {
    if (transport === "ws") {
      parameters.network = "ws";
      parameters["ws-opts"] = { path: query.get("path") || "/", headers: { Host: query.get("host") || server } };
    } else if (transport === "grpc") {
      parameters.network = "grpc";
      parameters["grpc-opts"] = { "grpc-service-name": query.get("serviceName") ?? "" };
    } else {
      throw "订阅传输方式暂不能转换";
    }
  }
  for (const key of ["obfs", "obfs-password"]) {
    const value = query.get(key);
    if (value !== null) parameters[key] = value;
  }
  return finish({ name, protocol, server, port: portOf(url), parameters });
}

// One share link; `position` counts from 0 and names a line whose link carries no name.
export function parseShareLink(link: string, position: number): Line {
  const schemeEnd = link.indexOf("://");
  const scheme = schemeEnd > 0 ? link.slice(0, schemeEnd).toLowerCase() : "";
  if (scheme === "vmess") return parseVmess(link, position);
  if (scheme === "ss") {
    const [body, fragment] = splitFragment(link.slice("ss://".length));
    if (!body.includes("@")) {
      // The legacy form carries "cipher:password@host:port" as one base64 block.
      const decoded = decodeBase64Text(decodeComponent(body));
      if (decoded === null) throw "SS 凭据无效";
      link = `ss://${decoded}#${fragment}`;
    }
  }
  if (!LINK_SCHEMES.includes(scheme)) throw `链接协议 ${scheme || link.split(":")[0]} 暂不支持，请使用 Clash YAML 订阅`;
  const url = parseUrl(link);
  const name = fallbackName(decodeComponent(url.hash.replace(/^#/, "")), position);
  if (scheme === "ss") return parseSs(url, name);
  return parseUserLink(url, scheme, name);
}

// ---- proxy documents -----------------------------------------------------------------------

function documentEntries(source: string): unknown[] {
  let document: unknown;
  try {
    document = readYaml(source);
  } catch {
    throw DOCUMENT_ENTRIES_ERROR;
  }
  const entries = Array.isArray(document) ? document : isObject(document) ? document.proxies : undefined;
  if (!Array.isArray(entries) || entries.length === 0 || entries.length > LINE_LIMIT) throw DOCUMENT_ENTRIES_ERROR;
  return entries;
}

function documentProtocol(type: string, parameters: Parameters): string {
  if (type === "http" && parameters.tls === true) return "https";
  if (type === "socks5" && parameters.tls === true) return "socks5-tls";
  if (type === "wireguard" && "amnezia-wg-option" in parameters) return "awg";
  if (type === "ss" && parameters.plugin === "shadow-tls") return "ss-shadowtls";
  return type;
}

// A document's port is a whole number or its decimal digits; `Number` alone would also take
// "0x1bb", "1e3" or " 443 ", and the range is the share links' own. Absent, it is 443.
function documentPort(value: unknown, n: number): number {
  if (value === undefined) return 443;
  const port = typeof value === "string" && /^[0-9]{1,5}$/.test(value) ? Number(value) : value;
  if (typeof port !== "number" || !validPort(port)) throw `第 ${n} 条线路格式无效`;
  return port;
}

// The client's own line format goes to the backend as it stands, whose reader would refuse the
// whole list in its own words for one bad line: each field is checked here, naming the line.
function ownLine(entry: Record<string, unknown>, parameters: Parameters, n: number): Line {
  const { name, protocol, server, port } = entry;
  if (typeof name !== "string" || typeof protocol !== "string" || typeof server !== "string") throw `第 ${n} 条线路格式无效`;
  if (typeof port !== "number" || !validPort(port)) throw `第 ${n} 条线路格式无效`;
  if (!Object.hasOwn(PROTOCOL_NAMES, protocol)) throw `第 ${n} 条线路协议尚不支持：${protocol}`;
  return { name, protocol, server, port, parameters };
}

export function parseProxyDocument(source: string): Line[] {
  if (source.length > TEXT_LIMIT) throw "导入内容不能超过 1MB";
  return documentEntries(source).map((raw, index) => {
    const n = index + 1;
    if (!isObject(raw)) throw `第 ${n} 条线路格式无效`;
    const entry = cleanValue(raw) as Record<string, unknown>;
    if (isPlainObject(entry.parameters)) return ownLine(entry, entry.parameters, n);
    const parameters = emptyParameters();
    for (const key of Object.keys(entry)) {
      if (key !== "name" && key !== "type" && key !== "server" && key !== "port") parameters[key] = entry[key];
    }
    if ("dialer-proxy" in parameters) throw `第 ${n} 条节点引用其他代理，暂不能作为独立线路导入`;
    const protocol = documentProtocol(text(entry.type), parameters);
    if (!Object.hasOwn(PROTOCOL_NAMES, protocol)) throw `第 ${n} 条线路协议尚不支持：${protocol}`;
    return { name: text(entry.name), protocol, server: text(entry.server), port: documentPort(entry.port, n), parameters };
  });
}

// ---- subscriptions ---------------------------------------------------------------------------

function startsWithLinkScheme(source: string): boolean {
  const lower = source.slice(0, 16).toLowerCase();
  return LINK_SCHEMES.some((scheme) => lower.startsWith(`${scheme}://`));
}

export function parseSubscription(source: string): Line[] {
  if (source.length > TEXT_LIMIT) throw "订阅超过 1MB";
  let body = source.trim();
  if (!body.includes("://") && !body.includes("proxies:") && !body.startsWith("[") && !body.startsWith("{")) {
    const decoded = decodeBase64Text(body);
    if (decoded !== null) body = decoded.trim();
  }
  if (startsWithLinkScheme(body)) {
    const links = body
      .split(/\r\n|\r|\n/)
      .map((line) => line.trim())
      .filter((line) => line !== "");
    if (links.length > LINE_LIMIT) throw "订阅最多支持 200 条线路";
    return links.map((link, position) => parseShareLink(link, position));
  }
  return parseProxyDocument(body);
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function kvrLines(list: unknown): Line[] {
  if (!Array.isArray(list) || list.length > KVR_LIMIT) throw "KVR 线路列表无效";
  const seen = new Set<string>();
  return list.map((item) => {
    if (!isObject(item)) throw "KVR 线路格式无效";
    const { name, server, port, parameters } = item;
    const valid =
      item.protocol === "vexpath" &&
      typeof name === "string" &&
      name.trim() !== "" &&
      name.length <= 100 &&
      typeof server === "string" &&
      server !== "" &&
      server.length <= 253 &&
      !/[\s/@\\?#]/.test(server) &&
      typeof port === "number" &&
      validPort(port) &&
      isPlainObject(parameters) &&
      Object.keys(parameters).length === 1 &&
      typeof parameters.kvr_node_id === "string" &&
      UUID.test(parameters.kvr_node_id);
    if (!valid) throw "KVR 线路包含无效字段";
    const id = (parameters.kvr_node_id as string).toLowerCase();
    if (seen.has(id)) throw "KVR 线路标识重复";
    seen.add(id);
    const only = emptyParameters();
    only.kvr_node_id = id;
    return { name, protocol: "vexpath", server, port, parameters: only };
  });
}

// The account's whole text with the operator's native (KVR) lines; a text that cannot be read
// still lets the native lines through, with a warning.
export function parseAccountText(source: string, kvr?: unknown): AccountLines {
  const native = kvr === undefined || kvr === null ? [] : kvrLines(kvr);
  let warning: string | undefined;
  let nodes: Line[] = [];
  if (source.trim() !== "") {
    try {
      nodes = parseSubscription(source).filter((line) => line.protocol !== "vexpath");
    } catch (failure) {
      if (native.length === 0) throw failure;
      warning = LEGACY_WARNING;
    }
  }
  const result: AccountLines = { nodes: [...nodes, ...native] };
  if (warning !== undefined) result.warning = warning;
  return result;
}

// ---- operator rules --------------------------------------------------------------------------

const RULES_ERROR = "规则格式无效或超过 1000 条";

export function airportRules(source: string): AirportRules {
  if (source.length > TEXT_LIMIT) return { rules: [], targets: [], error: "订阅超过 1MB，无法校验规则" };
  const keyed = /^[ \t]*(?:rules|proxies|proxy-groups):/m.test(source);
  if (!keyed && !source.trim().startsWith("{")) return { rules: [], targets: [] };
  let document: unknown;
  try {
    document = readYaml(source);
  } catch {
    return { rules: [], targets: [], error: "机场规则 YAML 格式无效" };
  }
  if (!isObject(document) || !Array.isArray(document.rules) || document.rules.length === 0) return { rules: [], targets: [] };
  const rules = document.rules;
  if (rules.length > RULE_LIMIT || rules.some((rule) => typeof rule !== "string" || rule.length > RULE_LENGTH_LIMIT)) {
    return { rules: [], targets: [], error: RULES_ERROR };
  }
  const groups = Array.isArray(document["proxy-groups"]) ? document["proxy-groups"] : [];
  const targets = groups
    .map((group) => (isObject(group) ? group.name : undefined))
    .filter((name): name is string => typeof name === "string" && name.length <= TARGET_NAME_LIMIT);
  return { rules: [...rules] as string[], targets };
}
