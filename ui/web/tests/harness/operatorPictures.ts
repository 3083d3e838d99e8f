// The page fetches the advertisement and help pictures from the operator origin the build names,
// which is all its policy allows; the stand-in of a test listens elsewhere, so those requests are
// carried to it unchanged.
import { readFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import type { Page, Route } from "playwright-core";
import type { Backend, OperatorStandIn } from "./backend";
import { builtOperatorOrigin } from "./lines";

function forward(operator: OperatorStandIn, ca: Buffer, route: Route): void {
  const target = new URL(route.request().url());
  const req = httpsRequest(`${operator.origin}${target.pathname}${target.search}`, { method: route.request().method(), ca }, (res) => {
    const chunks: Buffer[] = [];
    res.on("data", (chunk: Buffer) => chunks.push(chunk));
    res.on("end", () => {
      const headers: Record<string, string> = {};
      for (const [name, value] of Object.entries(res.headers)) if (typeof value === "string") headers[name] = value;
      void route.fulfill({ status: res.statusCode ?? 502, headers, body: Buffer.concat(chunks) });
    });
  });
  req.on("error", () => void route.abort());
  req.end();
}

// Routes the page's picture requests to `operator`; `seen` hears each address asked for.
export async function routeAdvertisementPictures(page: Page, operator: OperatorStandIn, seen: (url: string) => void = () => undefined): Promise<void> {
  const ca = readFileSync(operator.caFile);
  await page.route(`${builtOperatorOrigin()}/api/client/advertisements/**`, (route) => {
    seen(route.request().url());
    forward(operator, ca, route);
  });
}

// Routes the page's requests for the operator's help pictures (notices and help articles may
// name them at the build's origin) to `operator`.
export async function routeHelpPictures(page: Page, operator: OperatorStandIn): Promise<void> {
  const ca = readFileSync(operator.caFile);
  await page.route(`${builtOperatorOrigin()}/api/client/help-images/**`, (route) => forward(operator, ca, route));
}

// The address, at the build's origin, of a help picture the stand-in serves: the one its demo
// help article shows.
export async function helpPictureAddress(bridge: Pick<Backend["bridge"], "call">): Promise<string> {
  const config = await bridge.call<{ settings?: { help_articles?: { body?: string }[] } }>("account_request", { action: "config", payload: {} });
  const name = (config.settings?.help_articles ?? []).map((article) => /\/api\/client\/help-images\/([A-Za-z0-9_-]{43})/.exec(article.body ?? "")?.[1]).find(Boolean);
  if (!name) throw new Error("the stand-in's help articles name no picture");
  return `${builtOperatorOrigin()}/api/client/help-images/${name}`;
}
