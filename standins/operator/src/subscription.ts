// What the operator delivers as an account's lines: a Clash document with proxies of several
// protocols, policy groups and routing rules, and the native (vexpath) subscription answer.
// The http and socks5 lines point at the stand-in's own loopback proxies, so traffic can really
// pass through them; the other lines carry plausible parameters of hosts that do not exist.
import { createHash } from 'node:crypto';
import { stringify } from 'yaml';
import type { User } from './state.js';

export interface LineEndpoints {
  host: string; // loopback address of the line proxies
  httpPort: number;
  socksPort: number;
}

const GiB = 1024 ** 3;

function stableUuid(label: string): string {
  const h = createHash('sha256').update(label).digest('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

function stableSecret(user: User, label: string, length = 24): string {
  return createHash('sha256').update(`${user.uuid}:${label}`).digest('base64url').slice(0, length);
}

function formatGiB(bytes: number): string {
  return `${(bytes / GiB).toFixed(2)} GB`;
}

function formatDate(seconds: number): string {
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

export function subscriptionUserinfo(user: User): string {
  const parts = [`upload=${user.u}`, `download=${user.d}`, `total=${user.transferEnable}`];
  if (user.expiredAt !== null) parts.push(`expire=${user.expiredAt}`);
  return parts.join('; ');
}

export const GROUP_SELECT = '节点选择';
export const GROUP_AUTO = '自动选择';
export const GROUP_MEDIA = '流媒体';

export function clashDocument(user: User, lines: LineEndpoints): string {
  const remaining = Math.max(0, user.transferEnable - user.u - user.d);
  const proxies: Record<string, unknown>[] = [
    { name: `剩余流量：${formatGiB(remaining)}`, type: 'ss', server: '127.0.0.1', port: 1, cipher: 'aes-128-gcm', password: 'notice' },
    ...(user.expiredAt !== null
      ? [{ name: `套餐到期：${formatDate(user.expiredAt)}`, type: 'ss', server: '127.0.0.1', port: 1, cipher: 'aes-128-gcm', password: 'notice' }]
      : []),
    {
      name: '🇭🇰 香港 01 | HTTP',
      type: 'http',
      server: lines.host,
      port: lines.httpPort,
      username: user.lineUser,
      password: user.linePassword,
    },
    {
      name: '🇯🇵 日本 01 | SOCKS5',
      type: 'socks5',
      server: lines.host,
      port: lines.socksPort,
      username: user.lineUser,
      password: user.linePassword,
      udp: false,
    },
    {
      name: '🇭🇰 香港 02 | VMess',
      type: 'vmess',
      server: 'hk02.edge.lanfan.example',
      port: 443,
      uuid: user.uuid,
      alterId: 0,
      cipher: 'auto',
      tls: true,
      servername: 'hk02.edge.lanfan.example',
      network: 'ws',
      'ws-opts': { path: '/lf-ws', headers: { Host: 'hk02.edge.lanfan.example' } },
    },
    {
      name: '🇸🇬 新加坡 01 | Trojan',
      type: 'trojan',
      server: 'sg01.edge.lanfan.example',
      port: 443,
      password: stableSecret(user, 'trojan-sg01'),
      sni: 'sg01.edge.lanfan.example',
      udp: true,
    },
    {
      name: '🇺🇸 美国 01 | SS',
      type: 'ss',
      server: 'us01.edge.lanfan.example',
      port: 8388,
      cipher: 'aes-256-gcm',
      password: stableSecret(user, 'ss-us01'),
      udp: true,
    },
    {
      name: '🇯🇵 日本 02 | VLESS',
      type: 'vless',
      server: 'jp02.edge.lanfan.example',
      port: 443,
      uuid: user.uuid,
      tls: true,
      servername: 'jp02.edge.lanfan.example',
      flow: 'xtls-rprx-vision',
      'client-fingerprint': 'chrome',
    },
    {
      name: '🇹🇼 台湾 01 | Hysteria2',
      type: 'hysteria2',
      server: 'tw01.edge.lanfan.example',
      port: 8443,
      password: stableSecret(user, 'hy2-tw01'),
      sni: 'tw01.edge.lanfan.example',
    },
  ];
  const lineNames = proxies.map((p) => String(p.name)).filter((n) => !n.startsWith('剩余') && !n.startsWith('套餐'));
  const doc = {
    'mixed-port': 7890,
    'allow-lan': false,
    mode: 'rule',
    'log-level': 'info',
    proxies,
    'proxy-groups': [
      { name: GROUP_SELECT, type: 'select', proxies: [GROUP_AUTO, ...lineNames] },
      { name: GROUP_AUTO, type: 'url-test', proxies: lineNames, url: 'http://www.gstatic.com/generate_204', interval: 300 },
      { name: GROUP_MEDIA, type: 'select', proxies: [GROUP_SELECT, ...lineNames] },
    ],
    rules: [
      'DOMAIN-SUFFIX,lanfan.example,DIRECT',
      'DOMAIN,pay.lanfan.example:8443,DIRECT',
      'DOMAIN-KEYWORD,netflix,流媒体',
      'DOMAIN-SUFFIX,youtube.com,流媒体',
      'DOMAIN-SUFFIX,google.com,节点选择',
      'DOMAIN-SUFFIX,github.com,节点选择',
      'DOMAIN-SUFFIX,cn,DIRECT',
      'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve',
      'IP-CIDR6,fe80::/10,DIRECT,no-resolve',
      'GEOIP,LAN,DIRECT,no-resolve',
      'GEOIP,CN,DIRECT',
      `MATCH,${GROUP_SELECT}`,
    ],
  };
  return stringify(doc, { lineWidth: 0 });
}

export interface NativeNode {
  node_id: string;
  name: string;
  endpoint: { host: string; port: number };
}

export function nativeNodes(user: User): NativeNode[] {
  return [
    { node_id: stableUuid(`kvr:${user.id}:hk01`), name: 'KVR 香港 IPLC 01', endpoint: { host: 'kvr-hk01.lanfan.example', port: 443 } },
    { node_id: stableUuid(`kvr:${user.id}:jp01`), name: 'KVR 日本 IPLC 01', endpoint: { host: 'kvr-jp01.lanfan.example', port: 443 } },
    { node_id: stableUuid(`kvr:${user.id}:sg01`), name: 'KVR 新加坡 01', endpoint: { host: 'kvr-sg01.lanfan.example', port: 8443 } },
  ];
}

// The native subscription answer (schema 1). An unavailable answer carries no lines, token or
// origin, as the client requires.
export function nativePayload(user: User, apiOrigin: string, dohUrl: string): Record<string, unknown> {
  if (!user.native.available) {
    return { schema_version: 1, available: false, reason: user.native.reason };
  }
  return {
    schema_version: 1,
    available: true,
    api_origin: apiOrigin,
    registration_via_control: true,
    subscription_token: user.subscribeToken,
    // The native transport reads the authorised nodes from the bootstrap data; the client keeps
    // only the connected line's node in what it hands to the kernel.
    bootstrap: {
      transport: 'vexpath',
      version: 1,
      region_hint: 'auto',
      keepalive_seconds: 25,
      nodes: nativeNodes(user).map((n) => ({ node_id: n.node_id, endpoint: n.endpoint })),
    },
    nodes: nativeNodes(user),
    dns: { bootstrap_ips: ['223.5.5.5', '119.29.29.29'], url: dohUrl },
  };
}
