// The account's lines in the client for front-end tests: the demo account signs in at the
// operator stand-in through the bridge, its subscription document is fetched with the account
// command and its lines are stored with `subscription_save`, as the account screen's line
// refresh does.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { BUILD_DIR, DEMO_ACCOUNT, REPO_ROOT, type Backend } from "./backend";

// The stand-in already carries a YAML reader; the front end has none of its own to lend.
const parseYaml = createRequire(join(REPO_ROOT, "standins", "operator", "package.json"))("yaml").parse as (text: string) => unknown;

// The client keeps as the account's subscription only the refresh address under the operator
// origin it was built with, whichever origin a test points its requests at.
export function accountRefreshAddress(): string {
  const cache = readFileSync(join(BUILD_DIR, "CMakeCache.txt"), "utf8");
  const origin = /^CORVANE_DEFAULT_API_ORIGIN:STRING=(.+)$/m.exec(cache)?.[1]?.trim();
  if (!origin) throw new Error(`CORVANE_DEFAULT_API_ORIGIN is not in ${BUILD_DIR}/CMakeCache.txt`);
  return `${origin}/api/client/subscription/refresh`;
}

export interface SavedLine {
  name: string;
  protocol: string;
  server: string;
  port: number;
  parameters: Record<string, unknown>;
}

export function linesOf(document: string): SavedLine[] {
  const parsed = parseYaml(document) as { proxies?: Record<string, unknown>[] };
  return (parsed.proxies ?? []).map(({ name, type, server, port, ...parameters }) => ({
    name: String(name),
    protocol: String(type),
    server: String(server ?? ""),
    port: Number(port ?? 0),
    parameters,
  }));
}

// Signs the demo account in, loads the operator's client settings (which the backend keeps as the
// connection policy) and stores the account's lines; answers the subscription id and the lines.
export async function saveAccountLines(backend: Backend): Promise<{ id: string; lines: SavedLine[] }> {
  const { bridge } = backend;
  await bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
  await bridge.call("account_request", { action: "config", payload: {} });
  const content = await bridge.call<{ text: string }>("account_request", { action: "subscription-content", payload: {} });
  const lines = linesOf(content.text);
  const id = await bridge.call<string>("subscription_save", {
    name: "岚帆加速器",
    url: accountRefreshAddress(),
    nodes: lines,
  });
  return { id, lines };
}
