// The account's lines in the client for front-end tests: the demo account signs in at the
// operator stand-in through the bridge, its subscription is fetched with the account command and
// turned into lines by the front end's own parser, and stored with `subscription_save` as the
// account screen's line refresh stores them, so a later refresh by the page finds them unchanged.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { airportRules, parseAccountText, type Line } from "../../src/main/model/subscriptionText";
import { withoutNotices } from "../../src/main/stores/lines";
import { BUILD_DIR, DEMO_ACCOUNT, type Backend } from "./backend";

// The operator origin the client was built with.
export function builtOperatorOrigin(): string {
  const cache = readFileSync(join(BUILD_DIR, "CMakeCache.txt"), "utf8");
  const origin = /^CORVANE_DEFAULT_API_ORIGIN:STRING=(.+)$/m.exec(cache)?.[1]?.trim();
  if (!origin) throw new Error(`CORVANE_DEFAULT_API_ORIGIN is not in ${BUILD_DIR}/CMakeCache.txt`);
  return origin;
}

// The client keeps as the account's subscription only the refresh address under the operator
// origin it was built with, whichever origin a test points its requests at.
export function accountRefreshAddress(): string {
  return `${builtOperatorOrigin()}/api/client/subscription/refresh`;
}

export type SavedLine = Line;

// Signs the demo account in, loads the operator's client settings (which the backend keeps as the
// connection policy) and stores the account's lines; answers the subscription id and the lines.
export async function saveAccountLines(backend: Backend): Promise<{ id: string; lines: SavedLine[] }> {
  const { bridge } = backend;
  await bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
  await bridge.call("account_request", { action: "config", payload: {} });
  const content = await bridge.call<{ text: string; kvrNodes?: unknown }>("account_request", { action: "subscription-content", payload: {} });
  const lines = withoutNotices(parseAccountText(content.text, content.kvrNodes).nodes);
  const id = await bridge.call<string>("subscription_save", {
    id: null,
    name: "岚帆加速器",
    url: accountRefreshAddress(),
    nodes: lines,
    airportRules: airportRules(content.text),
    usage: null,
  });
  return { id, lines };
}
