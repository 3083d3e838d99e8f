// A loopback HTTP proxy for tests of the client's upstream proxy: basic credentials required,
// HTTP CONNECT and absolute-form requests forwarded to loopback destinations only, and a count
// of what it forwarded so a test can tell its traffic really went through. Beside it, a
// stand-in for the public connectivity check that answers 204.
import { readFileSync } from "node:fs";
import { createServer as createHttpServer, request as httpRequest, type IncomingMessage, type Server } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { connect, type Socket } from "node:net";

export interface LoopbackProxy {
  url: string; // http://127.0.0.1:<port>
  port: number;
  // Requests forwarded, as "CONNECT host:port" or "GET url".
  forwarded: string[];
  refused: number;
  stop(): Promise<void>;
}

const LOOPBACK = new Set(["127.0.0.1", "localhost", "::1", "[::1]"]);

function authorised(req: IncomingMessage, expected: string): boolean {
  return req.headers["proxy-authorization"] === `Basic ${Buffer.from(expected).toString("base64")}`;
}

export async function startLoopbackProxy(username: string, password: string): Promise<LoopbackProxy> {
  const expected = `${username}:${password}`;
  const sockets = new Set<Socket>();
  const forwarded: string[] = [];
  const state = { refused: 0 };
  const refuse = (status: number, reply: (head: string) => void) => {
    state.refused += 1;
    reply(`HTTP/1.1 ${status} Refused\r\nProxy-Authenticate: Basic realm="test"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  };

  const server: Server = createHttpServer((req, res) => {
    let target: URL;
    try {
      target = new URL(req.url ?? "");
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (!authorised(req, expected)) {
      state.refused += 1;
      res.writeHead(407, { "proxy-authenticate": 'Basic realm="test"' }).end();
      return;
    }
    if (!LOOPBACK.has(target.hostname)) {
      state.refused += 1;
      res.writeHead(403).end();
      return;
    }
    forwarded.push(`${req.method} ${target.href}`);
    const headers = { ...req.headers };
    delete headers["proxy-authorization"];
    delete headers["proxy-connection"];
    const upstream = httpRequest(target, { method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    upstream.on("error", () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  server.on("connect", (req: IncomingMessage, client: Socket, head: Buffer) => {
    sockets.add(client);
    client.on("close", () => sockets.delete(client));
    client.on("error", () => undefined);
    const [host, portText] = (req.url ?? "").split(/:(?=\d+$)/);
    if (!authorised(req, expected)) return refuse(407, (text) => client.end(text));
    if (!host || !LOOPBACK.has(host) || !portText) return refuse(403, (text) => client.end(text));
    forwarded.push(`CONNECT ${req.url}`);
    const upstream = connect(Number(portText), host.replace(/^\[|\]$/g, ""), () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on("close", () => sockets.delete(upstream));
    upstream.on("error", () => client.destroy());
  });
  server.on("connection", (socket: Socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    forwarded,
    get refused() {
      return state.refused;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

export interface CheckEndpoint {
  url: string; // https://127.0.0.1:<port>/generate_204
  hits: number;
  stop(): Promise<void>;
}

// The connectivity check the proxy test fetches through the proxy under test: HTTPS like the
// public one (so HTTP proxies reach it with CONNECT), with the loopback server certificate of
// the operator stand-in's authority in `certificateDir`, which the client trusts in tests.
export async function startCheckEndpoint(certificateDir: string): Promise<CheckEndpoint> {
  const state = { hits: 0 };
  const server = createHttpsServer(
    { key: readFileSync(join(certificateDir, "server.key")), cert: readFileSync(join(certificateDir, "server.crt")) },
    (req, res) => {
      if (req.url === "/generate_204") {
        state.hits += 1;
        res.writeHead(204).end();
        return;
      }
      res.writeHead(404).end();
    },
  );
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as { port: number }).port;
  return {
    url: `https://127.0.0.1:${port}/generate_204`,
    get hits() {
      return state.hits;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
