// Builds the drawing page and writes it as one self-contained HTML file: node build.mjs <out.html>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const out = process.argv[2];
if (!out) throw new Error("usage: node build.mjs <out.html>");
const here = fileURLToPath(new URL(".", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "corvane-effects-page-"));
try {
  execFileSync("npx", ["vite", "build", "--config", join(here, "vite.config.ts"), "--logLevel", "error"], {
    cwd: join(here, "../../.."),
    // A production build whoever runs this (Vitest sets NODE_ENV to "test").
    env: { ...process.env, NODE_ENV: "production", CORVANE_EFFECTS_PAGE_DIR: dir },
    stdio: "inherit",
  });
  const script = readFileSync(join(dir, "page.js"), "utf8").replaceAll("</script", "<\\/script");
  const style = readFileSync(join(dir, "page.css"), "utf8");
  const layout = `html, body { margin: 0; height: 100%; background: #0d1017; overflow: hidden; }
    .window { position: relative; width: 100vw; height: 100vh; isolation: isolate; }
    .button { position: absolute; left: calc(50% - 72px); top: 180px; width: 144px; height: 144px; border-radius: 50%; background: #232650; }
    .power-electric { position: absolute; inset: 0; overflow: hidden; border-radius: 50%; }`;
  writeFileSync(out, `<!doctype html><html><head><meta charset="utf-8"><style>${layout}\n${style}</style></head><body><script>${script}</script></body></html>`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
