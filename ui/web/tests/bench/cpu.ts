// Processor time and memory of a program with every process it started, for the figures of the
// running client that scripts/bench prints.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import type { WebDriver } from "selenium-webdriver";
import { translate } from "../../src/i18n/translate";
import { builtProgram } from "../harness/backend";
import type { ProgramWindow } from "../harness/window";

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

function processName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

const TICKS_PER_SECOND = 100;

// Processor time in nanoseconds of each thread of each process of the tree, keyed "pid/tid" and
// named "process/thread". The scheduler's own count of time on a processor: the tick counts of
// /proc/<pid>/stat charge a whole tick to whatever runs when it fires, so a thread that wakes
// briefly each second could be charged many times what it used, or nothing. Programs a process
// of the tree ran and has seen end (a system tool it asks every few seconds) are never in the
// tree when it is looked at; their time is counted from the process's own tally of its ended
// children, keyed "pid/ended".
export function runTimes(root: number): Map<string, { process: string; thread: string; ns: number }> {
  const out = new Map<string, { process: string; thread: string; ns: number }>();
  for (const pid of processTree(root)) {
    const process = processName(pid);
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ticks = Number(fields[13]) + Number(fields[14]); // cutime and cstime
      out.set(`${pid}/ended`, { process: `programs ${process} ran`, thread: "", ns: (ticks * 1e9) / TICKS_PER_SECOND });
    } catch {
      continue; // ended meanwhile
    }
    let tasks: string[] = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const task of tasks) {
      try {
        const ns = Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
        const thread = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
        out.set(`${pid}/${task}`, { process, thread, ns });
      } catch {
        // ended meanwhile
      }
    }
  }
  return out;
}

export interface CoreUse {
  total: number; // cores kept busy on average
  byProcess: Map<string, number>; // the same by process name
  byThread: Map<string, number>; // the same by "process/thread" name
}

// The cores the tree under `root` kept busy over `sampleMs`, on average, in all, by process and
// by thread.
export async function coreUse(root: number, sampleMs: number): Promise<CoreUse> {
  const before = runTimes(root);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, sampleMs));
  const after = runTimes(root);
  const seconds = (Date.now() - started) / 1000;
  const byProcess = new Map<string, number>();
  const byThread = new Map<string, number>();
  let total = 0;
  for (const [key, { process, thread, ns }] of after) {
    const used = (ns - (before.get(key)?.ns ?? 0)) / 1e9 / seconds;
    total += used;
    byProcess.set(process, (byProcess.get(process) ?? 0) + used);
    const name = thread ? `${process}/${thread}` : process;
    byThread.set(name, (byThread.get(name) ?? 0) + used);
  }
  return { total, byProcess, byThread };
}

export async function coresUsed(root: number, sampleMs: number): Promise<number> {
  return (await coreUse(root, sampleMs)).total;
}

// "name 1.2 %, name 0.3 %", the busiest first, of the processes or, `byThread`, of the threads
// that used any time.
export function describeUse(use: CoreUse, byThread = false): string {
  return [...(byThread ? use.byThread : use.byProcess)]
    .filter(([, cores]) => cores > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([name, cores]) => `${name} ${(cores * 100).toFixed(1)} %`)
    .join(", ");
}

export interface Memory {
  rss: number; // resident bytes, shared pages counted in full
  pss: number; // resident bytes, each shared page divided among the processes that map it
  anon: number; // resident anonymous bytes: the process's own heap, stacks and data
}

// The resident memory of one process (/proc/<pid>/smaps_rollup); nothing once it has ended.
export function memoryOf(pid: number): Memory {
  let text = "";
  try {
    text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  } catch {
    return { rss: 0, pss: 0, anon: 0 };
  }
  const kib = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) * 1024;
  return { rss: kib("Rss"), pss: kib("Pss"), anon: kib("Anonymous") };
}

export interface TreeMemory extends Memory {
  byProcess: [string, Memory][]; // each process by name, in tree order
}

// The same summed over `pid` and every process below it.
export function treeMemory(pid: number): TreeMemory {
  const byProcess = processTree(pid).map((each): [string, Memory] => [processName(each), memoryOf(each)]);
  return {
    rss: byProcess.reduce((sum, [, m]) => sum + m.rss, 0),
    pss: byProcess.reduce((sum, [, m]) => sum + m.pss, 0),
    anon: byProcess.reduce((sum, [, m]) => sum + m.anon, 0),
    byProcess,
  };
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

// Clicks the page's button labelled `label` (in whichever language the page shows), without
// waiting for what the click does (a hidden window does not paint again); throws when the page
// shows no such button.
export async function clickLabelled(session: WebDriver, label: string): Promise<void> {
  const selector = (["zh-CN", "en", "ru"] as const).map((language) => `button[aria-label="${translate(label, language)}"]`).join(", ");
  const found = await session.executeScript<boolean>(
    `const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`,
    selector,
  );
  if (!found) throw new Error(`the page shows no button "${label}"`);
}

// Hides the window with the page's own close button, as a user sends it to the tray, and waits
// until the page knows: a figure of the hidden client taken from a window still shown would be
// worth nothing.
export async function hideThroughCloseButton(session: WebDriver, limitMs: number): Promise<void> {
  await clickLabelled(session, "关闭窗口");
  await session.wait(
    async () => (await session.executeScript<string>("return document.visibilityState")) === "hidden",
    limitMs,
    "the page never learnt that its window was hidden",
  );
}
