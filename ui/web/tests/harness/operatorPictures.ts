// The page fetches the advertisement pictures from the operator origin the build names, which is
// all its policy allows; the stand-in of a test listens elsewhere, so those requests are carried
// to it unchanged.
import { readFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import type { Page, Route } from "playwright-core";
import type { OperatorStandIn } from "./backend";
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
