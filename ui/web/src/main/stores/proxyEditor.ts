// The upstream proxy list's pure parts: how an entry is shown and how the editor's fields
// become a proxy URL.

export interface ProxyEntryView {
  displayAddress: string;
  protocol: string;
  id: string;
  name: string;
  url: string;
  username: string;
  passwordSet: boolean;
  managed: boolean;
  selected: boolean;
}

export interface ProxyEditor {
  id: string | null;
  name: string;
  type: string;
  address: string;
  port: string;
  username: string;
  password: string;
  managed: boolean;
  passwordSet: boolean;
}

export const EDITOR_TYPES = ["socks5", "http"] as const;

export function emptyEditor(): ProxyEditor {
  return { id: null, name: "", type: "socks5", address: "", port: "", username: "", password: "", managed: false, passwordSet: false };
}

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

// The editor for one of the user's own proxies, filled from its URL; the password is never
// known here, only whether one is stored.
export function editorFromEntry(entry: ProxyEntryView): ProxyEditor {
  const base = { ...emptyEditor(), id: entry.id, name: entry.name, username: entry.username, managed: entry.managed, passwordSet: entry.passwordSet };
  const url = parse(entry.url);
  if (!url) return base;
  const type = url.protocol.replace(/:$/, "");
  const port = url.port || (type === "https" ? "443" : type === "http" ? "80" : "");
  return { ...base, type, address: url.hostname.replace(/^\[/, "").replace(/\]$/, ""), port };
}

export type EditorResult = { url: string } | { error: string };

// The URL the editor's fields describe, or the first text that says what is wrong with them.
export function editorUrl(editor: ProxyEditor): EditorResult {
  const address = editor.address.trim();
  if (!editor.name.trim() || !address) return { error: "请输入名称和服务器地址" };
  if (address.includes("://")) return { error: "地址无需协议前缀" };
  const port = editor.port.trim();
  const number = /^\d+$/.test(port) ? Number(port) : NaN;
  if (!(number >= 1 && number <= 65535)) return { error: "端口范围为 1–65535" };
  const host = address.replace(/^\[/, "").replace(/\]$/, "");
  const ipv6 = host.includes(":");
  if (!host || /[/@]/.test(host) || (!ipv6 && /\s/.test(host))) return { error: "请输入有效的服务器地址" };
  const url = parse(`${editor.type}://${ipv6 ? `[${host}]` : host}:${number}`);
  if (!url) return { error: "请输入有效的服务器地址" };
  return { url: url.href.replace(/\/$/, "") };
}

// The address line of a row: the operator's masked address, or host and port of an own proxy.
export function entryAddress(entry: ProxyEntryView): string {
  if (entry.managed) return entry.displayAddress || "***";
  return parse(entry.url)?.host || entry.url;
}

export function entryProtocol(entry: ProxyEntryView): string {
  if (entry.protocol) return entry.protocol;
  const scheme = parse(entry.url)?.protocol ?? "";
  if (scheme.startsWith("socks5")) return "SOCKS5";
  if (scheme === "https:") return "HTTPS";
  return "HTTP";
}

export type Reachability = { state: "testing" } | { state: "ok"; ms: number } | { state: "failed" };

export function reachabilityText(reach: Reachability | undefined): string {
  if (!reach) return "等待检测";
  if (reach.state === "testing") return "检测中…";
  if (reach.state === "ok") return `可用 · ${reach.ms} 毫秒`;
  return "不可用";
}
