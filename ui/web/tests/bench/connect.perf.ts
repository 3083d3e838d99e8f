// Connecting in the running program (the program's own services behind the command bridge, as the
// page reaches them), printed by scripts/bench with a baseline measured in the same run:
// node_connect from nothing running, with the configuration the program really builds (the
// account's lines and the built-in split lists), each after a quiet pause as a user connects,
// against the kernel's own steps on that same configuration (build/release/bench/kernel_steps):
// one integrity check of the client's kernel executable, which every start makes, and the kernel's
// start until its controller answers. Connects and kernel starts alternate, one of each in turn,
// so whatever the machine does meanwhile weighs on both alike; the worst connect is held against
// the kernel's worst and the median against its median, each over 20. The pause is longer than
// the quiet second after which the program hands a connect's freed heap back to the system
// (app/quiet_heap_release.h), so every connect meets the heap as a user's does. The same 20
// connects back to back, before any such release, are shown for information.
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { execFileSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { BUILD_DIR, startBackend, type Backend } from "../harness/backend";
import { saveAccountLines } from "../harness/lines";
import { median, reportRow } from "./report";

const CONNECTS = 20;
// Longer than the program's quiet second before it hands freed heap back.
const PAUSE_MS = 2_000;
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

  it("connects 20 times after a pause, alternating with the kernel's own start", async () => {
    const { bridge } = backend;
    const connect = async (what: string) => {
      await bridge.call("core_stop");
      const started = performance.now();
      await bridge.call("node_connect", { id: lineId, systemProxy: false }).catch((error: unknown) => {
        throw new Error(`${what}: ${String(error)}`);
      });
      return performance.now() - started;
    };
    // Signing in and saving the lines leave the backend busy for a while (kernel tests of the
    // lines, the start-up work after sign-in); the first connect waits for that work and is
    // reported apart from the connects that measure connecting itself.
    const firstMs = await connect("the first connect");

    // Back to back, as a retry or a quick switch connects.
    const backToBack: number[] = [];
    for (let i = 0; i < CONNECTS; ++i) backToBack.push(await connect(`connect ${i + 1} of ${CONNECTS} back to back`));
    // Where the program keeps the configuration of its last kernel (saved after each answer).
    const configPath = savedConfig(bridge.root);
    const kernelFile = join(bridge.root, "resources", "cores", "pelk.exe");

    // As a user connects: after a quiet pause, each followed by one start of the kernel alone
    // (nothing of the program's runs meanwhile: the kernel uses the program's port).
    const paused: number[] = [];
    const kernel: number[] = [];
    const hashes: number[] = [];
    let configBytes = 0;
    for (let i = 0; i < CONNECTS; ++i) {
      await bridge.call("core_stop");
      await new Promise((resolve) => setTimeout(resolve, PAUSE_MS));
      paused.push(await connect(`connect ${i + 1} of ${CONNECTS} after a pause`));
      await bridge.call("core_stop");
      const steps = JSON.parse(execFileSync(join(BUILD_DIR, "bench", "kernel_steps"), [configPath, "1", kernelFile], { encoding: "utf8" })) as {
        median_ms: number;
        hash_median_ms: number;
        config_bytes: number;
      };
      kernel.push(steps.median_ms);
      hashes.push(steps.hash_median_ms);
      configBytes = steps.config_bytes;
    }

    const ms = (values: number[]) => values.map((t) => t.toFixed(0)).join(" ");
    const goal = { op: "≤", limit: 1.1, of: "ratio" } as const;
    const kernelWorst = Math.max(...kernel);
    const kernelMedian = median(kernel);
    const baseline = `the kernel's check and start, alternating`;
    reportRow({
      what: "node_connect after a pause, worst of 20",
      figure: `${Math.max(...paused).toFixed(1)} ms`,
      baseline: `${kernelWorst.toFixed(1)} ms, ${baseline} (worst of ${CONNECTS})`,
      ratio: Math.max(...paused) / kernelWorst,
      goal,
      detail: `configuration ${(configBytes / 1024).toFixed(0)} KiB; a ${PAUSE_MS / 1000} s pause before each connect; the kernel's check and start each in ms: ${ms(kernel)}; the check alone, median ${median(hashes).toFixed(1)} ms`,
    });
    reportRow({
      what: "node_connect after a pause, median of 20",
      figure: `${median(paused).toFixed(1)} ms`,
      baseline: `${kernelMedian.toFixed(1)} ms, ${baseline} (median of ${CONNECTS})`,
      ratio: median(paused) / kernelMedian,
      goal,
      detail: `each connect in ms: ${ms(paused)}; the first after sign-in ${firstMs.toFixed(0)}`,
    });
    reportRow({
      what: "node_connect back to back, median of 20",
      figure: `${median(backToBack).toFixed(1)} ms`,
      baseline: `${kernelMedian.toFixed(1)} ms, ${baseline} (median of ${CONNECTS})`,
      ratio: median(backToBack) / kernelMedian,
      detail: `before the program hands freed heap back; each in ms: ${ms(backToBack)}, worst ${Math.max(...backToBack).toFixed(1)}`,
    });
  }, 600_000);
});
