import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { readFileSync, existsSync, statSync, mkdirSync } from "node:fs";
import { join, extname } from "node:path";
const DIST = join(process.cwd(), "dist");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".webp": "image/webp", ".png": "image/png", ".svg": "image/svg+xml" };
const page = createServer((req, res) => {
  let p = join(DIST, new URL(req.url, "http://x").pathname);
  if (!existsSync(p) || !statSync(p).isFile()) p = join(DIST, "index.html");
  res.writeHead(200, { "content-type": types[extname(p)] ?? "application/octet-stream" }).end(readFileSync(p));
});
let settings = { routeMode: "rule", stack: "mixed", mtu: 9000, ipv6: "on", dnsMode: "custom", dnsServers: ["9.9.9.9"], rules: [
  { kind: "suffix", value: "example.com", action: "direct" }, { kind: "cidr", value: "10.0.0.0/8", action: "proxy" }, { kind: "keyword", value: "very-long-keyword-for-some-tracking-and-advertising-domains", action: "reject" }],
  allowLan: true, lanUsername: "home", lanPassword: "", tunnels: [{ network: "tcp", port: 18080, target: "db.internal.example", targetPort: 5432, action: "direct" }, { network: "both", port: 18081, target: "example.com", targetPort: 443, action: "proxy" }] };
const answers = {
  desktop_status: { version: "3.0.3", platform: "linux" },
  connection_state: { runtime: { running: true } },
  connection_policy_cached: { doh_url: "", rule_source: "client", allow_rule_source_change: true, default_mode: "rule", allow_mode_change: true },
  advanced_load: () => settings,
  advanced_save: (a) => (settings = a.settings),
  advanced_memory: { appBytes: 123456789, coreBytes: 45678901, coreRunning: true },
  advanced_lan_info: { address: "192.168.31.24", port: 18888, running: true, devices: [{ ip: "192.168.31.77", connections: 3 }, { ip: "192.168.31.102", connections: 1 }] },
  advanced_ipv6_device: true,
  advanced_ipv6_check: { local: "本地网络支持 IPv6", line: "暂未检测到可用 IPv6", applied: "当前连接未启用 IPv6" },
  connection_rules_state: { source: "client", defaultSource: "client", allowChange: true, airportAvailable: false, airportMessage: "当前线路没有可用的机场规则，请先更新机场订阅", airportRuleCount: 0, clientRuleCount: 40 },
  startup_service_status: { message: "TUN 服务已就绪" },
  connection_stats: { session: "s", uploadTotal: 0, downloadTotal: 0, uploadRate: 0, downloadRate: 0, connections: [], connectionCount: 0 },
  shell_window_action: false,
};
const bridge = createServer(async (req, res) => {
  const cors = { "access-control-allow-origin": "*" };
  let body = ""; for await (const c of req) body += c;
  const cmd = decodeURIComponent(new URL(req.url, "http://x").pathname.slice(1));
  const a = answers[cmd];
  if (a === undefined) return res.writeHead(400, cors).end(`unknown ${cmd}`);
  const v = typeof a === "function" ? a(JSON.parse(body || "{}")) : a;
  res.writeHead(200, { ...cors, "content-type": "application/json" }).end(JSON.stringify(v));
});
await new Promise((r) => page.listen(0, "127.0.0.1", r));
await new Promise((r) => bridge.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${page.address().port}`;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", `--host-resolver-rules=MAP ipc.localhost 127.0.0.1:${bridge.address().port}`] });
const out = "/tmp/adv42-preview"; mkdirSync(out, { recursive: true });
const pages = (process.env.PAGES ?? "高级配置,TUN 协议栈,MTU,IPv6,DNS,规则,局域网代理,端口转发,内存").split(",");
const langs = (process.env.LANGS ?? "zh-CN").split(",");
const themes = (process.env.THEMES ?? "light").split(",");
const size = process.env.SIZE === "big" ? { width: 1120, height: 740 } : { width: 820, height: 580 };
for (const lang of langs) for (const theme of themes) {
  const ctx = await browser.newContext({ viewport: size });
  await ctx.addInitScript(() => Object.defineProperty(window, "__CORVANE__", { value: Object.freeze({ label: "main", endpoint: "http://ipc.localhost" }) }));
  const p = await ctx.newPage();
  p.on("pageerror", (e) => console.log("pageerror", e.message));
  await p.goto(origin + "/");
  await p.evaluate(([l, t]) => localStorage.setItem("corvane.ui-preferences.v1", JSON.stringify({ theme: t, language: l, languageSource: "manual", notifications: false })), [lang, theme]);
  for (const target of pages) {
    await p.goto(origin + "/");
    await p.locator("[data-testid=open-settings]").click();
    await p.locator('button[data-page="高级配置"]').click();
    if (target !== "高级配置") await p.locator(`[data-advanced-page="高级配置"] button[data-page="${target}"]`).click();
    await p.waitForTimeout(700);
    const name = `${target.replace(/\s/g, "")}-${lang}-${theme}-${process.env.SIZE ?? "small"}.png`;
    await p.screenshot({ path: join(out, name), fullPage: true });
  }
  await ctx.close();
}
await browser.close(); page.close(); bridge.close();
console.log("done");
