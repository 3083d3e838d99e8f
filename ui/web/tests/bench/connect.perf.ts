// Figures of the running program (the program's own services behind the command bridge, as the
// page reaches them), printed by scripts/bench with a baseline measured in the same run:
// - node_connect over 20 connects from nothing running, with the configuration the program really
//   builds (the account's lines and the built-in split lists), median and worst, against the
//   kernel's own test and start of that same configuration (build/release/bench/kernel_steps);
// - memory while connected: the backend process alone, and with the kernel it runs.
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { execFileSync } from "node:child_process";
import { appendFileSync, readdirSync, readFileSync, statSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { BUILD_DIR, startBackend, type Backend } from "../harness/backend";
import { saveAccountLines } from "../harness/lines";

const CONNECTS = 20;
const HTTP_LINE = "🇭🇰 香港 01 | HTTP";
const MIB = 1024 * 1024;
// The heap is given back on the blocking pool after the answer; a moment later it is done.
const SETTLE_MS = 1_000;

function report(line: string): void {
  console.log(line);
  if (process.env.CORVANE_BENCH_REPORT) appendFileSync(process.env.CORVANE_BENCH_REPORT, `${line}\n`);
}

function ratioLine(what: string, ratio: number, goal: "≤" | "≥", limit: number, detail: string): string {
  const met = goal === "≤" ? ratio <= limit : ratio >= limit;
  return `${what.padEnd(44)} ${ratio.toFixed(2).padStart(8)}   (goal ${goal} ${limit.toFixed(2)}) ${(met ? "met" : "NOT MET").padEnd(8)} ${detail}`;
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
};

// Proportional and private bytes of one process (/proc/<pid>/smaps_rollup).
function memoryOf(pid: number): { pss: number; private: number; anon: number; file: number } {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kib = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) * 1024;
  return { pss: kib("Pss"), private: kib("Private_Clean") + kib("Private_Dirty"), anon: kib("Pss_Anon"), file: kib("Pss_File") };
}

// `pid` and every process below it.
function processTree(pid: number): number[] {
  const children = readdirSync(`/proc/${pid}/task`).flatMap((task) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  });
  return [pid, ...children.flatMap(processTree)];
}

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

  it("connects 20 times, against the kernel's own steps, and holds its memory", async () => {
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

    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    const backendMemory = memoryOf(bridge.pid);
    const tree = processTree(bridge.pid).map(memoryOf);
    const treePss = tree.reduce((sum, m) => sum + m.pss, 0);
    const configPath = savedConfig(bridge.root);
    await bridge.call("core_stop");

    const kernel = JSON.parse(
      execFileSync(join(BUILD_DIR, "bench", "kernel_steps"), [configPath, String(CONNECTS)], { encoding: "utf8" }),
    ) as { median_ms: number; worst_ms: number; config_bytes: number };
    const configBytes = kernel.config_bytes;
    const connectMedian = median(times);
    const connectWorst = Math.max(...times);
    const detail = `connect median ${connectMedian.toFixed(1)} ms, worst ${connectWorst.toFixed(1)} ms; kernel median ${kernel.median_ms.toFixed(1)} ms, worst ${kernel.worst_ms.toFixed(1)} ms; configuration ${(configBytes / 1024).toFixed(0)} KiB`;
    report(ratioLine("node_connect worst of 20 ÷ kernel's steps", connectWorst / kernel.median_ms, "≤", 1.1, detail));
    report(ratioLine("node_connect median of 20 ÷ kernel's steps", connectMedian / kernel.median_ms, "≤", 1.1,
      `each connect in ms: ${times.map((t) => t.toFixed(0)).join(" ")}; the first after sign-in ${firstMs.toFixed(0)}`));
    report(
      ratioLine("backend share of memory connected, MiB", backendMemory.pss / MIB, "≤", 15,
        `backend PSS ${(backendMemory.pss / MIB).toFixed(1)} MiB (anonymous ${(backendMemory.anon / MIB).toFixed(1)}, files ${(backendMemory.file / MIB).toFixed(1)}), private ${(backendMemory.private / MIB).toFixed(1)} MiB; with the kernel (${tree.length} processes) PSS ${(treePss / MIB).toFixed(1)} MiB`),
    );
  }, 300_000);
});
