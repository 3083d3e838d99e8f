// The operator's subscription text (share links, a base64 block of them, a YAML or JSON proxy
// document) turned into the lines the backend stores, plus the operator's routing rules taken
// from the same text. Every refusal is one Chinese text that the caller shows unchanged; the
// backend checks the lines again when it saves them.
import { PROTOCOL_NAMES } from "./protocols";
import { EXPANSION_ERROR, readYamlDocument, UNSAFE_KEYS, YAML_TEXT_LIMIT } from "./subscriptionYaml";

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

export const TEXT_LIMIT = YAML_TEXT_LIMIT;
export const LINE_LIMIT = 200;
export const KVR_LIMIT = 1000;
export const RULE_LIMIT = 1000;
export const RULE_LENGTH_LIMIT = 1024;
export const TARGET_NAME_LIMIT = 200;

const LINK_SCHEMES = ["ss", "vmess", "vless", "trojan", "hysteria2", "hy2", "tuic"];
const DOCUMENT_ENTRIES_ERROR = "请提供 1–200 条独立节点（Clash proxies 或本客户端线路数组）";
const ADDRESS_ERROR = "订阅节点地址或端口无效";
const LEGACY_WARNING = "原有订阅暂无法解析，本次仅同步 KVR 线路";
const NAME_CONTROL_ERROR = "线路名称含控制字符";
const TYPE_MISSING_ERROR = "缺少协议类型 type";
const INSECURE_ERROR = "订阅请求跳过证书校验，请改用带可信证书的节点";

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

// ---- names, hosts and the texts of refusals -------------------------------------------------

// The control characters the backend refuses in a name or a server (C0, DEL and C1).
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

// A name as a refusal shows it: control characters as escapes, so the text stays one line.
function shownName(name: string): string {
  return name.replace(new RegExp(CONTROL.source, "gu"), (char) => `\\u${char.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

// A refusal that names the line by its position (from 1) and, when it has one, its name.
function lineError(index: number, name: string, cause: string): string {
  return name === "" ? `第 ${index} 条线路：${cause}` : `第 ${index} 条线路“${shownName(name)}”：${cause}`;
}

function checkName(name: string): void {
  if (CONTROL.test(name)) throw NAME_CONTROL_ERROR;
}

// Characters no host name holds; a host that decodes to one of them is not a host.
const NOT_IN_HOST = /[\s/\\@:?#[\]%<>^|"`{}\u0000-\u001f\u007f-\u009f]/u;

// A host as a resolver can look it up: its percent escapes decoded and a name outside ASCII in
// its IDNA form (punycode labels). null when it is not a host at all.
function asciiHost(host: string): string | null {
  let decoded = host;
  if (host.includes("%")) {
    try {
      decoded = decodeURIComponent(host);
    } catch {
      return null;
    }
    if (NOT_IN_HOST.test(decoded)) return null;
  }
  if (/^[\x00-\x7f]*$/.test(decoded)) return decoded;
  if (NOT_IN_HOST.test(decoded)) return null;
  try {
    // The WHATWG URL parser gives special schemes their host's IDNA form.
    const hostname = new URL(`http://${decoded}/`).hostname;
    return hostname !== "" && /^[\x21-\x7e]+$/.test(hostname) ? hostname : null;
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
  "allowinsecure",
  "obfs",
  "obfs-password",
  "encryption",
  "headerType",
]);

// TUIC links name two options in the spelling of TUIC's own client; the kernel's names differ.
const TUIC_QUERY_KEYS: Readonly<Record<string, string>> = {
  congestion_control: "congestion-controller",
  udp_relay_mode: "udp-relay-mode",
};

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
  checkName(line.name);
  if (line.server === "" || !validPort(line.port)) throw ADDRESS_ERROR;
  const server = asciiHost(line.server);
  if (server === null) throw ADDRESS_ERROR;
  return { ...line, server };
}

function fallbackName(fragment: string, position: number): string {
  return fragment !== "" ? fragment : `订阅线路 ${position + 1}`;
}

function splitFragment(link: string): [string, string] {
  const hash = link.indexOf("#");
  return hash < 0 ? [link, ""] : [link.slice(0, hash), link.slice(hash + 1)];
}

function lossy(key: string, value?: string): string {
  return `链接参数 ${value === undefined ? key : `${key}=${value}`} 暂不能无损转换，请使用 Clash YAML 订阅`;
}

function splitList(value: string): string[] {
  return value
    .split(",")
    .map((item) => item.trim())
    .filter((item) => item !== "");
}

// The JSON object a vmess link carries, or null.
function vmessDocument(body: string): Record<string, unknown> | null {
  const decoded = decodeBase64Text(body);
  try {
    const document: unknown = decoded === null ? null : JSON.parse(decoded);
    return isObject(document) ? document : null;
  } catch {
    return null;
  }
}

// A link writer that always writes `ps` leaves it empty when the name is in the fragment or
// nowhere: a blank `ps` says nothing.
function vmessName(document: Record<string, unknown> | null, fragment: string, position: number): string {
  const ps = text(document?.ps);
  return ps.trim() !== "" ? ps : fallbackName(decodeComponent(fragment), position);
}

function vmessTransport(document: Record<string, unknown>, server: string, parameters: Parameters): void {
  const network = text(document.net);
  const header = text(document.type);
  const plainHeader = header === "" || header === "none";
  if (network === "" || network === "tcp") {
    if (header === "http") {
      // HTTP header obfuscation over TCP: the kernel's `http` transport.
      const options = emptyParameters();
      options.method = "GET";
      options.path = splitList(text(document.path));
      if ((options.path as string[]).length === 0) options.path = ["/"];
      const hosts = splitList(text(document.host));
      if (hosts.length > 0) options.headers = { Host: hosts };
      parameters.network = "http";
      parameters["http-opts"] = options;
    } else if (!plainHeader) throw lossy("type", header);
    return;
  }
  if (network === "ws") {
    if (!plainHeader) throw lossy("type", header);
    parameters.network = "ws";
    parameters["ws-opts"] = { path: text(document.path) || "/", headers: { Host: text(document.host) || server } };
  } else if (network === "grpc") {
    // "gun" is gRPC's ordinary mode; the multi mode has no form in the kernel.
    if (!plainHeader && header !== "gun") throw lossy("type", header);
    parameters.network = "grpc";
    parameters["grpc-opts"] = { "grpc-service-name": text(document.path) };
  } else {
    throw "VMess 订阅传输方式暂不支持";
  }
}

function parseVmess(link: string, position: number): Line {
  const [body, fragment] = splitFragment(link.slice("vmess://".length));
  const document = vmessDocument(body);
  if (document === null) throw ADDRESS_ERROR;
  const server = text(document.add);
  const parameters = emptyParameters();
  parameters.uuid = text(document.id);
  const alterId = document.aid === undefined || document.aid === null || document.aid === "" ? 0 : Number(document.aid);
  parameters.alterId = Number.isFinite(alterId) ? alterId : 0;
  parameters.cipher = text(document.scy) || "auto";
  const security = text(document.tls);
  if (security === "tls") parameters.tls = true;
  else if (security !== "" && security !== "none") throw lossy("tls", security);
  const sni = text(document.sni);
  if (sni !== "") parameters.servername = asciiHost(sni) ?? sni;
  const fingerprint = text(document.fp);
  if (fingerprint !== "") parameters["client-fingerprint"] = fingerprint;
  const alpn = splitList(text(document.alpn));
  if (alpn.length > 0) parameters.alpn = alpn;
  vmessTransport(document, server, parameters);
  return finish({ name: vmessName(document, fragment, position), protocol: "vmess", server, port: Number(document.port), parameters });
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

// The user information of a link as written (before its last "@"), or null when it has none. A
// URL's user name stops at the first ":", while a password may hold one.
function userInfo(link: string): string | null {
  const start = link.indexOf("://") + 3;
  const end = link.slice(start).search(/[/?#]/);
  const authority = end < 0 ? link.slice(start) : link.slice(start, start + end);
  const at = authority.lastIndexOf("@");
  return at < 0 ? null : authority.slice(0, at);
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

// Query values that say what is the default anyway are accepted and change nothing.
function checkDefaults(query: URLSearchParams): void {
  for (const key of ["insecure", "allowInsecure", "allowinsecure"]) {
    const value = query.get(key);
    if (value !== null && !["", "0", "false"].includes(value.toLowerCase())) throw INSECURE_ERROR;
  }
  const encryption = query.get("encryption");
  if (encryption !== null && encryption !== "" && encryption !== "none") throw lossy("encryption", encryption);
  const header = query.get("headerType");
  if (header !== null && header !== "" && header !== "none") throw lossy("headerType", header);
}

function linkSecurity(protocol: string, query: URLSearchParams, parameters: Parameters): void {
  const security = query.get("security") ?? "";
  // Trojan, Hysteria 2 and TUIC always speak TLS; VLESS only when the link asks for it.
  const plain = security === "" || (security === "none" && protocol === "vless");
  if (plain) return;
  const tlsCapable = protocol === "vless" || protocol === "trojan";
  if (security === "tls" && (tlsCapable || protocol === "hysteria2" || protocol === "tuic")) {
    if (protocol === "vless") parameters.tls = true;
    return;
  }
  if (security === "reality" && tlsCapable) {
    if (protocol === "vless") parameters.tls = true;
    parameters["reality-opts"] = { "public-key": query.get("pbk") ?? "", "short-id": query.get("sid") ?? "" };
    return;
  }
  throw lossy("security", security);
}

function linkTransport(query: URLSearchParams, server: string, parameters: Parameters): void {
  const transport = query.get("type");
  if (transport === null || transport === "" || transport === "tcp") return;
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

function parseUserLink(link: string, url: URL, scheme: string, name: string): Line {
  const protocol = scheme === "hy2" ? "hysteria2" : scheme;
  const query = url.searchParams;
  for (const key of query.keys()) {
    const tuicKey = protocol === "tuic" && Object.hasOwn(TUIC_QUERY_KEYS, key);
    if (!LINK_QUERY_KEYS.has(key) && !tuicKey) throw lossy(key);
  }
  checkDefaults(query);
  const server = serverOf(url);
  const parameters = emptyParameters();
  const user = decodeComponent(userInfo(link) ?? "");
  if (protocol === "tuic") {
    const colon = user.indexOf(":");
    parameters.uuid = colon < 0 ? user : user.slice(0, colon);
    parameters.password = colon < 0 ? "" : user.slice(colon + 1);
  } else if (protocol === "vless") parameters.uuid = user;
  else parameters.password = user;
  const sni = query.get("sni") || query.get("peer") || "";
  if (sni !== "") parameters[protocol === "vless" ? "servername" : "sni"] = asciiHost(sni) ?? sni;
  linkSecurity(protocol, query, parameters);
  if (protocol === "vless") {
    const flow = query.get("flow");
    if (flow !== null) parameters.flow = flow;
  }
  const fingerprint = query.get("fp") ?? "";
  if (fingerprint !== "" && (protocol === "vless" || protocol === "trojan")) parameters["client-fingerprint"] = fingerprint;
  const alpn = query.get("alpn");
  if (alpn !== null) parameters.alpn = alpn.split(",");
  linkTransport(query, server, parameters);
  for (const key of ["obfs", "obfs-password"]) {
    const value = query.get(key);
    if (value !== null) parameters[key] = value;
  }
  if (protocol === "tuic") {
    for (const [key, option] of Object.entries(TUIC_QUERY_KEYS)) {
      const value = query.get(key);
      if (value !== null) parameters[option] = value;
    }
  }
  return finish({ name, protocol, server, port: portOf(url), parameters });
}

function linkScheme(link: string): string {
  const schemeEnd = link.indexOf("://");
  return schemeEnd > 0 ? link.slice(0, schemeEnd).toLowerCase() : "";
}

// One share link; `position` counts from 0 and names a line whose link carries no name.
export function parseShareLink(link: string, position: number): Line {
  const scheme = linkScheme(link);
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
  return parseUserLink(link, url, scheme, name);
}

// The name a refused link goes by in the refusal: what the link names, as its line would.
function linkName(link: string, position: number): string {
  const [body, fragment] = splitFragment(link);
  if (linkScheme(link) === "vmess") return vmessName(vmessDocument(body.slice("vmess://".length)), fragment, position);
  return fallbackName(decodeComponent(fragment), position);
}

// ---- proxy documents -----------------------------------------------------------------------

function documentEntries(source: string): unknown[] {
  let document: unknown;
  try {
    document = readYamlDocument(source);
  } catch (failure) {
    if (failure === EXPANSION_ERROR) throw failure;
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

// The name and server every document line is held to, whichever form it came in. The overlay
// protocols have no server, which stays empty.
function documentLine(line: Line, n: number): Line {
  if (CONTROL.test(line.name)) throw lineError(n, line.name, NAME_CONTROL_ERROR);
  if (line.server === "") return line;
  const server = CONTROL.test(line.server) ? null : asciiHost(line.server);
  if (server === null) throw lineError(n, line.name, ADDRESS_ERROR);
  return { ...line, server };
}

// The client's own line format goes to the backend as it stands, whose reader would refuse the
// whole list in its own words for one bad line: each field is checked here, naming the line.
function ownLine(entry: Record<string, unknown>, parameters: Parameters, n: number): Line {
  const { name, protocol, server, port } = entry;
  if (typeof name !== "string" || typeof protocol !== "string" || typeof server !== "string") throw `第 ${n} 条线路格式无效`;
  if (typeof port !== "number" || !validPort(port)) throw `第 ${n} 条线路格式无效`;
  if (!Object.hasOwn(PROTOCOL_NAMES, protocol)) throw `第 ${n} 条线路协议尚不支持：${protocol}`;
  return documentLine({ name, protocol, server, port, parameters }, n);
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
    const name = text(entry.name);
    if ("dialer-proxy" in parameters) throw `第 ${n} 条节点引用其他代理，暂不能作为独立线路导入`;
    if (entry.type === undefined || entry.type === null || text(entry.type).trim() === "") throw lineError(n, name, TYPE_MISSING_ERROR);
    const protocol = documentProtocol(text(entry.type), parameters);
    if (!Object.hasOwn(PROTOCOL_NAMES, protocol)) throw `第 ${n} 条线路协议尚不支持：${protocol}`;
    return documentLine({ name, protocol, server: text(entry.server), port: documentPort(entry.port, n), parameters }, n);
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
    // One refused link refuses the whole subscription, so the refusal says which link it was.
    return links.map((link, position) => {
      try {
        return parseShareLink(link, position);
      } catch (failure) {
        if (typeof failure !== "string") throw failure;
        throw lineError(position + 1, linkName(link, position), failure);
      }
    });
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
    document = readYamlDocument(source);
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
