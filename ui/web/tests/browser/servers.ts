// Loopback servers for the browser test: the built page served the way the program serves
// its embedded assets, and a scripted command bridge at the address the page uses in tests.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".webp": "image/webp",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".mp3": "audio/mpeg",
};

async function listen(server: Server): Promise<number> {
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve());
  });
  return (server.address() as AddressInfo).port;
}

export function close(server: Server): Promise<void> {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

function assetPath(distDir: string, urlPath: string): string | null {
  const relative = decodeURIComponent(urlPath).replace(/^\/+/, "");
  const candidates = relative === "" ? ["index.html"] : [relative, `${relative}.html`, join(relative, "index.html"), "index.html"];
  for (const candidate of candidates) {
    const path = normalize(join(distDir, candidate));
    if (!path.startsWith(distDir + sep)) continue;
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  return null;
}

// Serves dist like the program's asset server: unknown paths fall back to index.html, and
// only HTML answers carry the policy.
export async function startPageServer(distDir: string, policy: string): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = assetPath(distDir, new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    if (!path) {
      response.writeHead(404).end(`asset not found: ${request.url}`);
      return;
    }
    const type = TYPES[extname(path)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "X-Content-Type-Options": "nosniff" };
    if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(path));
  });
  const port = await listen(server);
  return { server, origin: `http://127.0.0.1:${port}` };
}

export type CommandScript = (command: string, args: Record<string, unknown>) => { ok: unknown } | { error: string };

async function body(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

// The command bridge as the page sees it: POST /<command> with a JSON text, answered with
// 200 and the JSON value, or 400 and the error text. Every call is recorded.
export async function startBridgeServer(script: CommandScript) {
  const calls: { command: string; args: Record<string, unknown>; contentType: string | undefined }[] = [];
  const server = createServer(async (request: IncomingMessage, response: ServerResponse) => {
    const cors = { "Access-Control-Allow-Origin": "*" };
    const text = { ...cors, "Content-Type": "text/plain;charset=utf-8" };
    if (request.method !== "POST") {
      response.writeHead(405, text).end("method not allowed");
      return;
    }
    const command = decodeURIComponent(new URL(request.url ?? "/", "http://ipc.localhost").pathname.slice(1));
    let args: Record<string, unknown>;
    try {
      args = JSON.parse(await body(request)) as Record<string, unknown>;
    } catch {
      response.writeHead(400, text).end("invalid JSON arguments");
      return;
    }
    calls.push({ command, args, contentType: request.headers["content-type"] });
    const outcome = script(command, args);
    if ("error" in outcome) response.writeHead(400, text).end(outcome.error);
    else response.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify(outcome.ok));
  });
  const port = await listen(server);
  return { server, port, calls };
}
