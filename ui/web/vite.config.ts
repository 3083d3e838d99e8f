import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The program embeds dist/ and serves it under a content security policy without inline
// scripts, so the build must never inline a script or a module preload helper into the page.
export default defineConfig({
  plugins: [react(), tailwindcss()],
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
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}"],
          setupFiles: ["src/test/setup.ts"],
          restoreMocks: true,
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
          // Run by scripts/screens only: pictures, not checks.
          name: "screens",
          environment: "node",
          include: ["tests/screens/**/*.screens.ts"],
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
