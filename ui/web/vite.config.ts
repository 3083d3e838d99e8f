import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The operator API origin the program is built with: the account's lines are stored under a
// refresh address at this origin, which the backend compares byte for byte. Builds for another
// origin set CORVANE_DEFAULT_API_ORIGIN for both the program and this front end.
function defaultApiOrigin(): string {
  const given = process.env.CORVANE_DEFAULT_API_ORIGIN?.trim();
  if (given) return given;
  const cmake = readFileSync(fileURLToPath(new URL("../../CMakeLists.txt", import.meta.url)), "utf8");
  const origin = /set\(CORVANE_DEFAULT_API_ORIGIN "([^"]+)"/.exec(cmake)?.[1];
  if (!origin) throw new Error("CORVANE_DEFAULT_API_ORIGIN is not in CMakeLists.txt");
  return origin;
}

function jobsLimit(): number | undefined {
  const jobs = Number(process.env.JOBS);
  return Number.isInteger(jobs) && jobs > 0 ? jobs : undefined;
}

// The program embeds dist/ and serves it under a content security policy without inline
// scripts, so the build must never inline a script or a module preload helper into the page.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __CORVANE_DEFAULT_API_ORIGIN__: JSON.stringify(defaultApiOrigin()) },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Small pictures stay files: the page's policy allows data: images, but one asset per
    // picture keeps the embedded table predictable.
    assetsInlineLimit: 0,
    target: "es2022",
    sourcemap: false,
  },
  server: { port: 5193, strictPort: true },
  test: {
    // The test command's JOBS bounds the workers (each browser file runs a browser and a backend);
    // without it Vitest takes one per core it may use.
    ...(jobsLimit() ? { maxWorkers: jobsLimit() } : {}),
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}"],
          setupFiles: ["src/test/setup.ts"],
          restoreMocks: true,
          // One page and one module graph per worker, not one per file: a fresh jsdom and a fresh
          // import of React and the stores for every file cost four times the tests themselves.
          // Each file therefore leaves nothing behind (src/test/setup.ts resets the page's shared
          // state; a test stops what it starts), and the files pass in any order.
          isolate: false,
          // jsdom start-up dominates on a small machine; keep slow runners from flaking.
          testTimeout: 15_000,
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts", "tests/window/**/*.test.ts"],
          exclude: ["tests/**/*.client-port.test.ts"],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // A poll waits for the page or the backend to reach a state, which takes seconds on a
          // loaded machine; a shorter bound only turns slowness into failures.
          expect: { poll: { timeout: 10_000 } },
        },
      },
      {
        extends: true,
        test: {
          // Tests that connect through the client's own proxy port (fixed at 18888, as the
          // program has it): one file at a time, and run apart from the other browser tests.
          name: "client-port",
          environment: "node",
          include: ["tests/**/*.client-port.test.ts"],
          fileParallelism: false,
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // A poll waits for the page or the backend to reach a state, which takes seconds on a
          // loaded machine; a shorter bound only turns slowness into failures.
          expect: { poll: { timeout: 10_000 } },
        },
      },
      {
        extends: true,
        test: {
          // Run by scripts/bench only: figures of the running program, not checks.
          name: "bench",
          environment: "node",
          include: ["tests/bench/**/*.perf.ts"],
          fileParallelism: false,
          testTimeout: 300_000,
          hookTimeout: 120_000,
        },
      },
      {
        extends: true,
        test: {
          // Run by scripts/screens only: pictures, not checks. Each picture waits for its page's
          // state (a kernel's start, a proxy check's failure, a drawing's first frame); the limit
          // only keeps a page that never gets there from holding up the rest.
          name: "screens",
          environment: "node",
          include: ["tests/screens/**/*.screens.ts"],
          testTimeout: 300_000,
          hookTimeout: 300_000,
        },
      },
    ],
  },
});
