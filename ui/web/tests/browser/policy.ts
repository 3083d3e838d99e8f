// The content security policy of the test page: the program's own, as it serves its page
// (build/release/ui/description/corvane_page_policy prints it from the application description,
// with the script-src the asset server adds for the built scripts), plus the loopback test bridge
// (http://ipc.localhost) in connect-src, which the program's own policy never names.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { builtProgram } from "../harness/backend";

export const TEST_BRIDGE_ORIGIN = "http://ipc.localhost";

function scriptFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return scriptFiles(path);
    return /\.(m?js)$/.test(entry.name) ? [path] : [];
  });
}

// One source per script file of the build, as the asset table's generator hashes them.
export function scriptHashes(distDir: string): string[] {
  return scriptFiles(distDir)
    .sort()
    .map((file) => `'sha256-${createHash("sha256").update(readFileSync(file)).digest("base64")}'`);
}

// The policy the program sends with a page of the build in `distDir`.
export function programPolicy(distDir: string): string {
  return execFileSync(builtProgram("ui/description/corvane_page_policy"), scriptHashes(distDir), { encoding: "utf8" }).trim();
}

export function servedPolicy(distDir: string): string {
  const directives = programPolicy(distDir).split(/\s*;\s*/);
  const connect = directives.findIndex((directive) => directive.split(/\s+/)[0] === "connect-src");
  if (connect < 0) throw new Error(`the program's policy has no connect-src: ${directives.join("; ")}`);
  directives[connect] = `${directives[connect]} ${TEST_BRIDGE_ORIGIN}`;
  return directives.join("; ");
}
