// The content security policy of the test page: the program's configured directives, plus the
// script-src that the shell adds with one hash per built script. connect-src also names the
// loopback test bridge (http://ipc.localhost), which the program's own policy never does.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

// A stand-in operator origin; the real one is a build setting of the program.
export const OPERATOR_ORIGIN = "https://operator.corvane.invalid";

export function configuredPolicy(operatorOrigin: string = OPERATOR_ORIGIN): string[] {
  const host = new URL(operatorOrigin).host;
  return [
    "default-src 'self'",
    `connect-src ipc: http://ipc.localhost ${operatorOrigin} wss://${host} wss:`,
    "style-src 'self' 'unsafe-inline'",
    `img-src 'self' asset: data: ${operatorOrigin}`,
    "frame-src https:",
    "object-src 'none'",
    "base-uri 'self'",
    "media-src 'self' blob: data:",
  ];
}

function scriptFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return scriptFiles(path);
    return /\.(m?js)$/.test(entry.name) ? [path] : [];
  });
}

export function scriptHashes(distDir: string): string[] {
  return scriptFiles(distDir)
    .sort()
    .map((file) => `'sha256-${createHash("sha256").update(readFileSync(file)).digest("base64")}'`);
}

export function servedPolicy(distDir: string): string {
  return [...configuredPolicy(), `script-src 'self' ${scriptHashes(distDir).join(" ")}`].join("; ");
}
