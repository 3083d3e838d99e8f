import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { visibleInterval } from "./visibility";
import type { EngineName } from "../../bridge/commands";

export const KERNEL_LOG_POLL_MS = 1000;
export const DEFAULT_ENGINE = "pelk";

const ENGINE_NAMES: readonly string[] = ["pelk", "mihomo", "sing-box"] satisfies EngineName[];

// An engine name the backend takes. Every name means the one kernel, so a name it does not know
// (a stored one from elsewhere) reads as the default rather than failing the call.
export function engineName(value: string | null | undefined): EngineName {
  return value && ENGINE_NAMES.includes(value) ? (value as EngineName) : DEFAULT_ENGINE;
}

// The logs page's text: the kernel's lines followed by the client's own connection events,
// each line once (its first place kept), without empty lines.
export function mergeLogText(kernel: string, events: readonly string[]): string {
  const seen = new Set<string>();
  const lines: string[] = [];
  for (const line of [...kernel.split(/\r?\n/), ...events]) {
    if (line.trim() === "" || seen.has(line)) continue;
    seen.add(line);
    lines.push(line);
  }
  return lines.join("\n");
}

export interface KernelLog {
  logs: string;
  error: string;
  load(): Promise<void>;
}

// The kernel log as the logs page reads it: one read at a time (a second request while one is
// in flight shares it). `events` are the connection event lines the client wrote.
export function useKernelLog(engine: string = DEFAULT_ENGINE, events: readonly string[] = []): KernelLog {
  const [logs, setLogs] = useState("");
  const [error, setError] = useState("");
  const inFlight = useRef<Promise<void> | null>(null);
  const latest = useRef({ engine, events });
  latest.current = { engine, events };

  const load = useCallback(() => {
    if (inFlight.current) return inFlight.current;
    const run = invoke<unknown>("core_logs", { engine: engineName(latest.current.engine) })
      .then((text) => {
        setLogs(mergeLogText(typeof text === "string" ? text : "", latest.current.events));
        setError("");
      })
      .catch((failure: unknown) => setError(failureText(failure)))
      .finally(() => {
        inFlight.current = null;
      });
    inFlight.current = run;
    return run;
  }, []);

  return { logs, error, load };
}

// While the logs page is shown and not paused: one read at once and one every second.
export function useKernelLogPolling(log: KernelLog, active: boolean, restartKey: string = ""): void {
  const { load } = log;
  useEffect(() => {
    if (!active || !insideShell()) return;
    void load();
    return visibleInterval(() => void load(), KERNEL_LOG_POLL_MS);
  }, [active, load, restartKey]);
}
