// Builds the bare window's drawing page as one script and one style sheet, which build.mjs joins
// into a single HTML file the bare window loads without any server.
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react()],
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    outDir: process.env.CORVANE_EFFECTS_PAGE_DIR,
    emptyOutDir: true,
    target: "es2022",
    lib: { entry: fileURLToPath(new URL("page.tsx", import.meta.url)), formats: ["iife"], name: "effectsPage", fileName: () => "page.js", cssFileName: "page" },
  },
});
