// Processor time of a program with every process it started, and the report line, for the idle
// figures that scripts/bench prints.
import { appendFileSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { builtProgram } from "../harness/backend";
import type { ProgramWindow } from "../harness/window";

const TICKS_PER_SECOND = 100;

// One figure's line, to the console and to the file scripts/bench collects them in.
export function report(line: string): void {
  console.log(line);
  if (process.env.CORVANE_BENCH_REPORT) appendFileSync(process.env.CORVANE_BENCH_REPORT, `${line}\n`);
}

// `pid` and every process below it.
export function processTree(pid: number): number[] {
  let children: number[] = [];
  try {
    children = readdirSync(`/proc/${pid}/task`).flatMap((task) => {
      try {
        return readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
      } catch {
        return [];
      }
    });
  } catch {
    return [];
  }
  return [pid, ...children.flatMap(processTree)];
}

// Processor ticks (user and system) of each process of the tree.
export function ticks(root: number): Map<number, number> {
  const out = new Map<number, number>();
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

function processName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

export interface CoreUse {
  total: number; // cores kept busy on average
  byProcess: Map<string, number>; // the same by process name
}

// The cores the tree under `root` kept busy over `sampleMs`, on average, in all and by process.
export async function coreUse(root: number, sampleMs: number): Promise<CoreUse> {
  const before = ticks(root);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, sampleMs));
  const after = ticks(root);
  const seconds = (Date.now() - started) / 1000;
  const byProcess = new Map<string, number>();
  let total = 0;
  for (const [pid, value] of after) {
    const used = (value - (before.get(pid) ?? 0)) / TICKS_PER_SECOND / seconds;
    total += used;
    const name = processName(pid);
    byProcess.set(name, (byProcess.get(name) ?? 0) + used);
  }
  return { total, byProcess };
}

export async function coresUsed(root: number, sampleMs: number): Promise<number> {
  return (await coreUse(root, sampleMs)).total;
}

// "name 1.2 %, name 0.3 %", the busiest first.
export function describeUse(use: CoreUse): string {
  return [...use.byProcess]
    .sort((a, b) => b[1] - a[1])
    .map(([name, cores]) => `${name} ${(cores * 100).toFixed(1)} %`)
    .join(", ");
}

// The program of this window: the automation build running with this window's data folder.
export function programPid(program: ProgramWindow): number {
  const binary = builtProgram("app/corvane_desktop_automation");
  const dataDir = program.driver.env.CORVANE_DATA_DIR!;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (env.includes(`CORVANE_DATA_DIR=${dataDir}`)) return Number(entry);
    } catch {
      // not ours to read, or ended
    }
  }
  throw new Error(`no ${binary} with CORVANE_DATA_DIR=${dataDir}`);
}
