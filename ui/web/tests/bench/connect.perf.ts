// Connecting in the running program (the program's own services behind the command bridge, as the
// page reaches them), printed by scripts/bench with a baseline measured in the same run:
// node_connect over 20 connects from nothing running, with the configuration the program really
// builds (the account's lines and the built-in split lists), median and worst, against the
// kernel's own start and readiness on that same configuration (build/release/bench/kernel_steps):
// the worst connect against the kernel's worst start and the median against its median, so each
// ratio compares the same statistic of two runs of 20. Both run back to back, so the program's
// return of connecting's freed heap, which waits for a quiet second (app/quiet_heap_release.h),
// falls after the run.
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { execFileSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { BUILD_DIR, startBackend, type Backend } from "../harness/backend";
import { saveAccountLines } from "../harness/lines";
import { median, reportRow } from "./report";

const CONNECTS = 20;
const HTTP_LINE = "🇭🇰 香港 01 | HTTP";

// The configuration the running kernel was started with, as the program saved it: the logical
// path of the kernel's saved configuration in its work folder (the private store beside it holds
// the encrypted file and its key).
function savedConfig(root: string): string {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path, { throwIfNoEntry: false })?.isDirectory()) walk(path);
      else if (name === "proxy-cache.key" && basename(dir) === "pelk.exe") found.push(join(dir, "config.yaml"));
    }
  };
  walk(root);
  if (found.length !== 1) throw new Error(`expected one saved kernel configuration under ${root}, found ${found.join(", ") || "none"}`);
  return found[0]!;
}

describe("the running program", () => {
  let backend: Backend;
  let lineId: string;

  beforeAll(async () => {
    backend = await startBackend({ accountLines: true });
    await saveAccountLines(backend);
    const lines = await backend.bridge.call<{ id: string; name: string }[]>("nodes_list");
    lineId = lines.find((line) => line.name === HTTP_LINE)!.id;
  }, 120_000);

  afterAll(async () => {
    await backend?.bridge.call("core_stop").catch(() => undefined);
    await backend?.stop();
  });

  it("connects 20 times, against the kernel's own start", async () => {
    const { bridge } = backend;
    // Signing in and saving the lines leave the backend busy for a while (kernel tests of the
    // lines, the start-up work after sign-in); the first connect waits for that work and is
    // reported apart from the 20 that measure connecting itself.
    const first = performance.now();
    await bridge.call("node_connect", { id: lineId, systemProxy: false });
    const firstMs = performance.now() - first;
    const times: number[] = [];
    for (let i = 0; i < CONNECTS; ++i) {
      await bridge.call("core_stop");
      const started = performance.now();
      await bridge.call("node_connect", { id: lineId, systemProxy: false }).catch((error: unknown) => {
        throw new Error(`connect ${i + 1} of ${CONNECTS}: ${String(error)}`);
      });
      times.push(performance.now() - started);
    }

    const configPath = savedConfig(bridge.root);
    await bridge.call("core_stop");

    const kernel = JSON.parse(
      execFileSync(join(BUILD_DIR, "bench", "kernel_steps"), [configPath, String(CONNECTS)], { encoding: "utf8" }),
    ) as { median_ms: number; worst_ms: number; config_bytes: number };
    const connectMedian = median(times);
    const connectWorst = Math.max(...times);
    const goal = { op: "≤", limit: 1.1, of: "ratio" } as const;
    reportRow({
      what: "node_connect, worst of 20",
      figure: `${connectWorst.toFixed(1)} ms`,
      baseline: `${kernel.worst_ms.toFixed(1)} ms, the kernel's start (worst of ${CONNECTS})`,
      ratio: connectWorst / kernel.worst_ms,
      goal,
      detail: `configuration ${(kernel.config_bytes / 1024).toFixed(0)} KiB; the kernel's median start ${kernel.median_ms.toFixed(1)} ms`,
    });
    reportRow({
      what: "node_connect, median of 20",
      figure: `${connectMedian.toFixed(1)} ms`,
      baseline: `${kernel.median_ms.toFixed(1)} ms, the kernel's start (median of ${CONNECTS})`,
      ratio: connectMedian / kernel.median_ms,
      goal,
      detail: `each connect in ms: ${times.map((t) => t.toFixed(0)).join(" ")}; the first after sign-in ${firstMs.toFixed(0)}`,
    });
  }, 300_000);
});
