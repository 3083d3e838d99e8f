// Real traffic through the kernel stand-in for front-end tests: an origin that streams for as long
// as a connection stays open, and a download through the kernel's mixed port.
import { createServer as createHttpServer, type Server } from "node:http";
import { connect, type Socket } from "node:net";

// An origin that streams a chunk every 100 ms for as long as the connection stays open.
export function streamingOrigin(): Promise<{ server: Server; port: number }> {
  const server = createHttpServer((_req, res) => {
    res.writeHead(200, { "content-type": "application/octet-stream" });
    const chunk = Buffer.alloc(32 * 1024, 7);
    const timer = setInterval(() => res.write(chunk), 100);
    res.on("close", () => clearInterval(timer));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, port: (server.address() as { port: number }).port })),
  );
}

// A download through the kernel's mixed port (HTTP CONNECT); resolves once the tunnel is up.
export function downloadThrough(proxyPort: number, host: string, port: number): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const socket = connect(proxyPort, "127.0.0.1", () => {
      socket.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    });
    socket.once("error", reject);
    socket.once("data", (head: Buffer) => {
      if (!head.toString("latin1").startsWith("HTTP/1.1 200")) return reject(new Error(head.toString("latin1")));
      socket.write(`GET / HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
      socket.on("data", () => undefined);
      resolve(socket);
    });
  });
}


// A kernel configuration that sends everything direct through the client's group.
export function directKernelConfig(mixedPort: number) {
  return {
    "mixed-port": mixedPort,
    proxies: [],
    "proxy-groups": [{ name: "CORVANE", type: "select", proxies: ["DIRECT"] }],
    rules: ["MATCH,CORVANE"],
  };
}
