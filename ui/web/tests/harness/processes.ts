// Child processes of a test: each in its own process group, its one "listening …" line awaited
// with a time limit, and stopped with everything it started (no process left behind).
import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";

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

// The processes of group `pgid` with their command names, read from /proc.
export function groupProcesses(pgid: number): { pid: number; name: string }[] {
  const members: { pid: number; name: string }[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat = "";
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // "pid (name) state ppid pgrp …": the name may itself hold spaces and parentheses.
    const close = stat.lastIndexOf(")");
    const fields = stat.slice(close + 2).split(" ");
    if (Number(fields[2]) === pgid) members.push({ pid: Number(entry), name: stat.slice(stat.indexOf("(") + 1, close) });
  }
  return members;
}

// Polls `condition` until it holds (true) or `limitMs` has passed (false).
export async function until(condition: () => boolean, limitMs: number): Promise<boolean> {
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
// `lifeline`: the child's standard input is a pipe that this process holds open and never writes
// to, for a child that ends once its input ends: when this process dies, however it dies, the
// system closes the pipe and the child goes too.
export async function startProcess(
  name: string,
  command: string,
  args: string[],
  options: SpawnOptions,
  ready: RegExp,
  limitMs: number,
  { lifeline = false }: { lifeline?: boolean } = {},
): Promise<Started> {
  const child = spawn(command, args, { ...options, detached: true, stdio: [lifeline ? "pipe" : "ignore", "pipe", "pipe"] });
  if (child.stdin) {
    child.stdin.on("error", () => undefined);
    // The pipe alone must not keep this process running.
    (child.stdin as unknown as { unref?: () => void }).unref?.();
  }
  let out = "";
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => {
    err += chunk.toString("utf8");
    if (process.env.CORVANE_TEST_VERBOSE) process.stderr.write(`[${name}] ${chunk.toString("utf8")}`);
  });
  const output = () => `${name} stdout:\n${out}\n${name} stderr:\n${err.slice(-4000)}`;
  const stop = async () => {
    await stopGroup(child.pid);
    child.stdin?.destroy();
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

// The shell that a group's command runs behind: it keeps the read end of a pipe from this
// process (its descriptor 3) in a watcher and execs the command without it. When the pipe closes,
// because this process ended however it ended, the watcher ends the whole group. The pipe is not
// the command's input: Node closes a child's input as soon as the child exits, which would end
// the group with it, before helpers the command leaves behind (WebKit's network process writing
// out the page's storage) have finished.
const LIFELINE = '{ cat <&3 >/dev/null; kill -KILL 0; } </dev/null >/dev/null 2>&1 & exec "$@" 3<&-';

// Starts `command` in its own process group without waiting for anything. The group does not
// outlive this process.
export function spawnGroup(
  name: string,
  command: string,
  args: string[],
  options: SpawnOptions,
): { child: ChildProcess; output(): string; stop(): Promise<void> } {
  const child = spawn("sh", ["-c", LIFELINE, name, command, ...args], { ...options, detached: true, stdio: ["ignore", "pipe", "pipe", "pipe"] });
  const lifeline = child.stdio[3] as (NodeJS.WritableStream & { destroy(): void; unref?: () => void }) | null;
  lifeline?.on("error", () => undefined);
  // The pipe alone must not keep this process running.
  lifeline?.unref?.();
  let out = "";
  const take = (chunk: Buffer) => {
    out += chunk.toString("utf8");
    if (process.env.CORVANE_TEST_VERBOSE) process.stderr.write(`[${name}] ${chunk.toString("utf8")}`);
  };
  child.stdout?.on("data", take);
  child.stderr?.on("data", take);
  child.once("error", (error) => (out += `${name} could not start: ${error.message}\n`));
  const stop = async () => {
    await stopGroup(child.pid);
    lifeline?.destroy();
  };
  return { child, output: () => out, stop };
}

// A loopback port for a program that binds it later. It lies below the system's ephemeral range,
// so no bind to port 0 and no outgoing connection is given it meanwhile; another test may still
// pick it, so whoever hands it on confirms the listener with `listenerOwnedBy`.
export async function freeLoopbackPort(): Promise<number> {
  let floor = 32768;
  try {
    floor = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || floor;
  } catch {
    // keep the usual floor
  }
  const lowest = 20000;
  for (;;) {
    const port = lowest + Math.floor(Math.random() * Math.max(1, floor - lowest - 1));
    const free = await new Promise<boolean>((resolve) => {
      const server = createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// The inodes of the TCP sockets in /proc/net/tcp that `match` picks by their local address,
// remote address and state (all as /proc writes them, e.g. "0100007F:1F90" and "0A").
function tcpSocketInodes(match: (local: string, remote: string, state: string) => boolean): Set<string> {
  const inodes = new Set<string>();
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    // local address, remote address and state in the second to fourth column, inode in the tenth
    if (fields[9] && match(fields[1] ?? "", fields[2] ?? "", fields[3] ?? "")) inodes.add(fields[9]);
  }
  return inodes;
}

// Whether process `pid` itself holds one of the sockets `inodes` names.
function ownsSocket(pid: number, inodes: Set<string>): boolean {
  if (inodes.size === 0) return false;
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      let target = "";
      try {
        target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        continue;
      }
      const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
      if (inode && inodes.has(inode)) return true;
    }
  } catch {
    return false;
  }
  return false;
}

const loopback = (port: number) => `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
const listeningOn = (port: number) => (local: string, _remote: string, state: string) => local === loopback(port) && state === "0A";

// Whether process `pid` itself holds the listening socket on 127.0.0.1:`port` (read from /proc):
// an answer on the port alone could come from another test's program.
export function listenerOwnedBy(pid: number, port: number): boolean {
  return ownsSocket(pid, tcpSocketInodes(listeningOn(port)));
}

// Whether process `pid` itself holds an established connection to 127.0.0.1:`port`.
export function connectedTo(pid: number, port: number): boolean {
  return ownsSocket(pid, tcpSocketInodes((_local, remote, state) => remote === loopback(port) && state === "01"));
}

// Whether any process listens on 127.0.0.1:`port`.
export function portListened(port: number): boolean {
  return tcpSocketInodes(listeningOn(port)).size > 0;
}
