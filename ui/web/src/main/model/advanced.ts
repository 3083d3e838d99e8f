// The advanced settings document as the backend's advanced commands hand it over, its labels,
// and the pure steps of the advanced pages: DNS choices, tunnels, custom rules and their import,
// the IPv6 report's short statuses and the memory figures.

import { ROUTE_MODE_LABELS, type RouteMode } from "./routeMode";

export { ROUTE_MODE_LABELS, type RouteMode };
export type Stack = "mips" | "mixed" | "system" | "gvisor";
export type Ipv6Mode = "auto" | "on" | "off";
export type DnsMode = "auto" | "system" | "custom";
export type RuleKind = "domain" | "suffix" | "keyword" | "cidr";
export type RuleAction = "proxy" | "direct" | "reject";
export type TunnelNetwork = "tcp" | "udp" | "both";
export type TunnelAction = "proxy" | "direct";

export interface Rule {
  kind: RuleKind;
  value: string;
  action: RuleAction;
}

export interface Tunnel {
  network: TunnelNetwork;
  port: number;
  target: string;
  targetPort: number;
  action: TunnelAction;
}

export interface AdvancedSettings {
  routeMode: RouteMode;
  stack: Stack;
  mtu: number;
  ipv6: Ipv6Mode;
  dnsMode: DnsMode;
  dnsServers: string[];
  rules: Rule[];
  allowLan: boolean;
  lanUsername: string;
  // Always empty in the backend's answers; an empty one sent back keeps the stored password.
  lanPassword: string;
  tunnels: Tunnel[];
}

// The operator's connection policy as the backend caches it.
export interface AdvancedPolicy {
  doh_url?: string;
  rule_source?: string;
  allow_rule_source_change?: boolean;
  default_mode?: string;
  allow_mode_change?: boolean;
}

// ---- page keys ------------------------------------------------------------------------------

export const OVERVIEW_PAGE = "高级配置";
export const STACK_PAGE = "TUN 协议栈";
export const MTU_PAGE = "MTU";
export const IPV6_PAGE = "IPv6";
export const DNS_PAGE = "DNS";
export const ROUTING_PAGE = "路由规则";
export const RULES_PAGE = "规则";
export const LAN_PAGE = "局域网代理";
export const TUNNELS_PAGE = "端口转发";
export const MEMORY_PAGE = "内存";

// The pages whose choices are saved as they are made, or that edit nothing.
const WITHOUT_SAVE_BUTTON = new Set([OVERVIEW_PAGE, MEMORY_PAGE, IPV6_PAGE, DNS_PAGE]);

export function hasSaveButton(page: string): boolean {
  return !WITHOUT_SAVE_BUTTON.has(page);
}

export function isRulesPage(page: string): boolean {
  return page === RULES_PAGE || page === ROUTING_PAGE;
}

// ---- labels ---------------------------------------------------------------------------------

export const STACK_LABELS: Record<Stack, string> = { mips: "MIPS", mixed: "混合 (Mixed)", system: "System", gvisor: "gVisor" };
export const STACK_DESCRIPTIONS: Record<Stack, string> = {
  mips: "Mihomo 自研协议栈，Clash 默认，批量读写虚拟网卡",
  mixed: "TCP 使用 System，UDP 使用 gVisor",
  system: "使用系统网络协议栈",
  gvisor: "使用用户态网络协议栈",
};
export const STACKS: readonly Stack[] = ["mips", "mixed", "system", "gvisor"];

// Stack names are the stacks' own names; only the mixed one carries a Chinese word to translate
// (a translation of "System" would turn the name into a word).
export function stackLabel(stack: Stack, translate: (text: string) => string): string {
  return stack === "mixed" ? translate(STACK_LABELS[stack]) : STACK_LABELS[stack];
}
export const IPV6_LABELS: Record<Ipv6Mode, string> = { auto: "自动（推荐）", on: "开启", off: "停用" };
export const IPV6_DESCRIPTIONS: Record<Ipv6Mode, string> = {
  auto: "保留 IPv6 支持，使用默认连接策略。",
  on: "允许 IPv6 访问，需当前网络和线路支持。",
  off: "关闭 IPv6 地址解析，适合 IPv6 访问异常时使用。",
};
export const IPV6_MODES: readonly Ipv6Mode[] = ["auto", "on", "off"];
export const DNS_MODE_LABELS: Record<DnsMode, string> = { auto: "自动（推荐）", system: "系统 DNS", custom: "自定义" };
// The short kind names, as the kernel's rule lines spell them.
export const RULE_KIND_NAMES: Record<RuleKind, string> = {
  domain: "DOMAIN",
  suffix: "DOMAIN-SUFFIX",
  keyword: "DOMAIN-KEYWORD",
  cidr: "IP-CIDR",
};
export const RULE_KIND_LABELS: Record<RuleKind, string> = {
  domain: "完整域名",
  suffix: "域名后缀",
  keyword: "域名关键词",
  cidr: "IP 网段",
};
export const RULE_KINDS: readonly RuleKind[] = ["domain", "suffix", "keyword", "cidr"];
export const RULE_ACTION_LABELS: Record<RuleAction, string> = { proxy: "代理", direct: "直连", reject: "拒绝" };
export const RULE_ACTIONS: readonly RuleAction[] = ["proxy", "direct", "reject"];
export const TUNNEL_NETWORK_LABELS: Record<TunnelNetwork, string> = { tcp: "TCP", udp: "UDP", both: "TCP + UDP" };
export const TUNNEL_ACTION_LABELS: Record<TunnelAction, string> = { proxy: "当前线路", direct: "直连" };

// ---- limits ---------------------------------------------------------------------------------

export const MIN_MTU = 1280;
export const MAX_MTU = 9000;
export const MAX_TUNNELS = 20;
// Only the add button stops here; imports may go on up to the document's own limit.
export const MAX_ADDED_RULES = 100;
export const MAX_LAN_USERNAME = 64;
export const MIN_LAN_PASSWORD = 8;
export const MAX_LAN_PASSWORD = 128;

// ---- saving ---------------------------------------------------------------------------------

// What is sent: each DNS server trimmed, empty ones dropped.
export function settingsToSave(settings: AdvancedSettings): AdvancedSettings {
  return { ...settings, dnsServers: settings.dnsServers.map((server) => server.trim()).filter((server) => server !== "") };
}

// The DNS page's own check before a custom choice is saved: one address, no blanks inside.
export function singleDnsError(settings: AdvancedSettings, policyDoh: boolean): string {
  if (settings.dnsMode !== "custom" || policyDoh) return "";
  const servers = settings.dnsServers.map((server) => server.trim()).filter((server) => server !== "");
  if (servers.length !== 1 || /\s/.test(servers[0]!)) return "请输入单个 DNS 地址";
  return "";
}

export function sameSettings(a: AdvancedSettings | null, b: AdvancedSettings | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// ---- DNS --------------------------------------------------------------------------------------

export interface DnsPreset {
  id: string;
  name: string;
  url: string;
}

// The providers' public DNS-over-HTTPS query addresses.
export const DNS_PRESETS: readonly DnsPreset[] = [
  { id: "cloudflare", name: "Cloudflare", url: "https://cloudflare-dns.com/dns-query" },
  { id: "alidns", name: "阿里 DNS", url: "https://dns.alidns.com/dns-query" },
  { id: "google", name: "Google", url: "https://dns.google/dns-query" },
];

export type DnsChoice = "auto" | "custom" | string;

// Which DNS row is selected: a preset when custom holds exactly its address, custom for any
// other custom value, auto otherwise (system is shown with a hint and no row).
export function dnsChoiceOf(settings: AdvancedSettings): DnsChoice | null {
  if (settings.dnsMode === "auto") return "auto";
  if (settings.dnsMode !== "custom") return null;
  if (settings.dnsServers.length === 1) {
    const preset = DNS_PRESETS.find((candidate) => candidate.url === settings.dnsServers[0]);
    if (preset) return preset.id;
  }
  return "custom";
}

// The custom dialog's check: one non-empty address without blanks.
export function customDnsText(text: string): { server: string } | { error: string } {
  const server = text.trim();
  if (server === "" || /\s/.test(server)) return { error: "请填写一个 DNS 地址" };
  return { server };
}

// ---- tunnels ----------------------------------------------------------------------------------

export const INITIAL_TUNNEL_FORM: Tunnel = { network: "tcp", port: 18080, target: "", targetPort: 443, action: "proxy" };

export function canAddTunnel(tunnels: readonly Tunnel[], form: Tunnel): boolean {
  return form.target.trim() !== "" && tunnels.length < MAX_TUNNELS;
}

// Appends the form's tunnel; the form moves on to the next port with an empty target.
export function addTunnel(tunnels: readonly Tunnel[], form: Tunnel): { tunnels: Tunnel[]; form: Tunnel } | null {
  if (!canAddTunnel(tunnels, form)) return null;
  return {
    tunnels: [...tunnels, { ...form, target: form.target.trim() }],
    form: { ...form, port: form.port + 1, target: "" },
  };
}

export function tunnelLine(tunnel: Tunnel): string {
  return `127.0.0.1:${tunnel.port} → ${tunnel.target}:${tunnel.targetPort}`;
}

// ---- custom rules -----------------------------------------------------------------------------

export const IMPORT_ERROR = "支持 DOMAIN、DOMAIN-SUFFIX、DOMAIN-KEYWORD、IP-CIDR；策略使用 DIRECT / REJECT / PROXY";
export const IMPORT_PLACEHOLDER = "DOMAIN-SUFFIX,example.com,DIRECT\nIP-CIDR,10.0.0.0/8,PROXY";

const IMPORT_KINDS: Record<string, RuleKind> = {
  DOMAIN: "domain",
  "DOMAIN-SUFFIX": "suffix",
  "DOMAIN-KEYWORD": "keyword",
  "IP-CIDR": "cidr",
  "IP-CIDR6": "cidr",
};
const IMPORT_POLICIES = new Set(["DIRECT", "REJECT", "PROXY", "Nolvi"]);

// Rule lines as a subscription writes them; one line out of shape rejects the whole text.
export function parseRuleImport(text: string): Rule[] | null {
  const rules: Rule[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim().replace(/^-\s*/, "");
    if (line === "" || line.startsWith("#")) continue;
    const parts = line.split(",").map((part) => part.trim());
    if (parts.length !== 3) return null;
    const [kindName, value, policy] = parts as [string, string, string];
    const kind = IMPORT_KINDS[kindName];
    if (!kind || value === "" || !IMPORT_POLICIES.has(policy)) return null;
    rules.push({ kind, value, action: policy === "DIRECT" ? "direct" : policy === "REJECT" ? "reject" : "proxy" });
  }
  return rules;
}

// Positions (in the full list) of the rules a search shows: value, kind name and the action's
// label in the current language, joined by blanks.
export function matchingRules(rules: readonly Rule[], search: string, translate: (text: string) => string): number[] {
  const wanted = search.trim().toLowerCase();
  const found: number[] = [];
  rules.forEach((rule, index) => {
    const haystack = [rule.value, RULE_KIND_NAMES[rule.kind], translate(RULE_ACTION_LABELS[rule.action])].join(" ").toLowerCase();
    if (haystack.includes(wanted)) found.push(index);
  });
  return found;
}

export function moveRule(rules: readonly Rule[], index: number, step: -1 | 1): Rule[] {
  const other = index + step;
  if (index < 0 || other < 0 || index >= rules.length || other >= rules.length) return [...rules];
  const next = [...rules];
  [next[index], next[other]] = [next[other]!, next[index]!];
  return next;
}

// ---- IPv6 report ----------------------------------------------------------------------------

export interface Ipv6Report {
  local: string;
  line: string;
  applied: string;
}

export const IPV6_UNFINISHED: Ipv6Report = { local: "检测未完成", line: "检测未完成", applied: "暂无法获取连接状态" };

export type StatusTone = "success" | "unavailable" | "neutral";

export interface ShortStatus {
  text: string;
  tone: StatusTone;
}

// The short status of one report text; the full text stays available as the row's tooltip.
export function ipv6Status(text: string | null, running: boolean): ShortStatus {
  if (running) return { text: "检测中…", tone: "neutral" };
  if (text === null) return { text: "未检测", tone: "neutral" };
  switch (text) {
    case "本地网络支持 IPv6":
    case "当前线路支持 IPv6":
      return { text: "检测通过", tone: "success" };
    case "暂未检测到可用 IPv6":
      return { text: "未检测成功", tone: "unavailable" };
    case "连接线路后检测":
    case "连接后确认":
      return { text: "连接后可检测", tone: "neutral" };
    case "当前连接已启用 IPv6":
      return { text: "已启用", tone: "success" };
    case "当前连接未启用 IPv6":
      return { text: "未启用", tone: "neutral" };
    case "待确认":
      return { text: "未检测", tone: "neutral" };
  }
  if (text.includes("本机 IPv6 不可用")) return { text: "设备不支持，未检测", tone: "neutral" };
  if (text.includes("暂无法确认") || text === "检测未完成") return { text: "未检测成功，可重试", tone: "unavailable" };
  return { text, tone: "neutral" };
}

export function ipv6DeviceStatus(device: boolean | null, running: boolean): ShortStatus {
  if (running) return { text: "检测中…", tone: "neutral" };
  if (device === null) return { text: "未检测", tone: "neutral" };
  return device ? { text: "支持", tone: "success" } : { text: "不可用", tone: "unavailable" };
}

export function ipv6DeviceText(device: boolean | null): string | null {
  if (device === null) return null;
  return device ? "本机支持 IPv6" : "本机 IPv6 不可用";
}

// ---- LAN sharing ------------------------------------------------------------------------------

export interface LanDevice {
  ip: string;
  connections: number;
}

export interface LanInfo {
  address: string;
  port: number | null;
  running: boolean;
  devices: LanDevice[];
}

export function lanAddress(info: LanInfo | null): string {
  if (info?.address && info.port) return `${info.address}:${info.port}`;
  if (info?.address) return info.address;
  return "未获取到局域网地址";
}

export function lanCopyText(info: LanInfo): string {
  return `HTTP / SOCKS5\n${info.address}:${info.port}\n认证：使用设置的用户名和密码`;
}

// ---- memory -----------------------------------------------------------------------------------

export interface MemoryFigures {
  appBytes: number;
  coreBytes: number;
  coreRunning: boolean;
}

export function megabytes(bytes: number | null | undefined, locale: string): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "—";
  const value = bytes / (1024 * 1024);
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value)} MB`;
}
