// Child processes of a test: each in its own process group, its one "listening …" line awaited
// with a time limit, and stopped with everything it started (no process left behind).
import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";

export interface Started {
  child: ChildProcess;
  // The first stdout line that matched, as the pattern captured it.
  match: RegExpMatchArray;
  // Output seen so far, for failure messages.
  output(): string;
  stop(): Promise<void>;
}

const STOP_LIMIT_MS = 15_000;

export function groupAlive(pid: number): boolean {
  try {
    process.kill(-pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function until(condition: () => boolean, limitMs: number): Promise<boolean> {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return true;
}

// Ends a process group: SIGTERM, then SIGKILL for whatever is left after the limit.
export async function stopGroup(pid: number | undefined, limitMs = STOP_LIMIT_MS): Promise<void> {
  if (!pid || !groupAlive(pid)) return;
  try {
    process.kill(-pid, "SIGTERM");
  } catch {
    return;
  }
  if (await until(() => !groupAlive(pid), limitMs)) return;
  try {
    process.kill(-pid, "SIGKILL");
  } catch {
    // gone in between
  }
  await until(() => !groupAlive(pid), 5_000);
}

// Starts `command` and waits up to `limitMs` for a stdout line matching `ready`.
export async function startProcess(
  name: string,
  command: string,
  args: string[],
  options: SpawnOptions,
  ready: RegExp,
  limitMs: number,
): Promise<Started> {
  const child = spawn(command, args, { ...options, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => {
    err += chunk.toString("utf8");
    if (process.env.CORVANE_TEST_VERBOSE) process.stderr.write(`[${name}] ${chunk.toString("utf8")}`);
  });
  const output = () => `${name} stdout:\n${out}\n${name} stderr:\n${err.slice(-4000)}`;
  const stop = async () => {
    await stopGroup(child.pid);
  };
  try {
    const match = await new Promise<RegExpMatchArray>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name} did not start within ${limitMs} ms\n${output()}`)), limitMs);
      child.stdout?.on("data", (chunk: Buffer) => {
        out += chunk.toString("utf8");
        const found = out.match(ready);
        if (found) {
          clearTimeout(timer);
          resolve(found);
        }
      });
      child.once("error", (error) => {
        clearTimeout(timer);
        reject(new Error(`${name} could not start: ${error.message}`));
      });
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`${name} ended before it was ready (${signal ?? code})\n${output()}`));
      });
    });
    return { child, match, output, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// Starts `command` in its own process group without waiting for anything.
export function spawnGroup(
  name: string,
  command: string,
  args: string[],
  options: SpawnOptions,
): { child: ChildProcess; output(): string; stop(): Promise<void> } {
  const child = spawn(command, args, { ...options, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const take = (chunk: Buffer) => {
    out += chunk.toString("utf8");
    if (process.env.CORVANE_TEST_VERBOSE) process.stderr.write(`[${name}] ${chunk.toString("utf8")}`);
  };
  child.stdout?.on("data", take);
  child.stderr?.on("data", take);
  child.once("error", (error) => (out += `${name} could not start: ${error.message}\n`));
  return { child, output: () => out, stop: () => stopGroup(child.pid) };
}
