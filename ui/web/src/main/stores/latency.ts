import { failureText, invoke } from "../../bridge/bridge";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";

export type LatencyStatus = "success" | "timeout" | "failed" | "cancelled" | "testing" | "interrupted";

export interface LatencyMeasurement {
  metric?: string;
  sampleCount?: number;
  samplesMs?: number[];
  totalMs?: number | null;
  transportRttMs?: number | null;
  measuredAtMs?: number;
  [key: string]: unknown;
}

export interface LatencyResult {
  id: string;
  engine: string | null;
  delayMs: number | null;
  status: LatencyStatus;
  error: string | null;
  measurement?: LatencyMeasurement | null;
}

export type Delays = Readonly<Record<string, LatencyResult>>;

export const LATENCY_METRIC = "pelk_mihomo_urltest_v3";
export const LATENCY_WORKERS = 4;
export const CACHED_SUCCESS_MS = 30_000;
export const CACHED_FAILURE_MS = 5_000;
export const BATCH_STALE = "测速批次已失效";
export const RETESTED_STALE = "连接或线路配置再次变化，请重新测速";
const STALE_MARKS = ["取消", "代际已变化", "批次已失效", "快照已变化", "快照已失效"];
const CACHED_STATUSES = new Set<LatencyStatus>(["success", "failed", "timeout"]);

export function isStaleFailure(text: string): boolean {
  return STALE_MARKS.some((mark) => text.includes(mark));
}

// Results from an earlier page that are still fresh: only finished tests of this metric, under
// their own id.
export function readCachedDelays(now: number): Record<string, LatencyResult> {
  const out: Record<string, LatencyResult> = {};
  try {
    const stored = JSON.parse(readItem("local", STORAGE_KEYS.latency) ?? "null") as unknown;
    if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
    for (const [key, value] of Object.entries(stored as Record<string, unknown>)) {
      if (!value || typeof value !== "object") continue;
      const result = value as LatencyResult;
      if (result.id !== key || !CACHED_STATUSES.has(result.status)) continue;
      const measurement = result.measurement;
      if (!measurement || measurement.metric !== LATENCY_METRIC || typeof measurement.measuredAtMs !== "number") continue;
      const age = now - measurement.measuredAtMs;
      if (age < 0 || age >= (result.status === "success" ? CACHED_SUCCESS_MS : CACHED_FAILURE_MS)) continue;
      out[key] = result;
    }
  } catch {
    return {};
  }
  return out;
}

export function writeCachedDelays(delays: Delays): void {
  const finished = Object.entries(delays).filter(([, result]) => CACHED_STATUSES.has(result.status));
  if (finished.length === 0) return;
  try {
    let stored: Record<string, unknown> = {};
    const previous = JSON.parse(readItem("local", STORAGE_KEYS.latency) ?? "null") as unknown;
    if (previous && typeof previous === "object" && !Array.isArray(previous)) stored = previous as Record<string, unknown>;
    writeItem("local", STORAGE_KEYS.latency, JSON.stringify({ ...stored, ...Object.fromEntries(finished) }));
  } catch {
    // Nothing remembered; the results on screen stay.
  }
}

export interface LatencyHost {
  delays(): Delays;
  update(change: (delays: Delays) => Delays): void;
  setTesting(testing: boolean): void;
  setError(text: string): void;
  engineOf(id: string): string;
}

// Test runs over backend batches: one run at a time, four tests in flight, one more pass for
// the lines whose batch went stale. A cancel or a newer run makes every late answer harmless.
export class LatencyRunner {
  private active = false;
  private cancelled = false;
  private generation = 0;

  constructor(private readonly host: LatencyHost) {}

  get running(): boolean {
    return this.active;
  }

  private stale(generation: number): boolean {
    return this.cancelled || generation !== this.generation;
  }

  async run(requested: readonly string[]): Promise<void> {
    if (this.active) return;
    this.active = true;
    this.cancelled = false;
    this.host.setTesting(true);
    const generation = ++this.generation;
    const ids = [...new Set(requested)];
    try {
      let pending = ids;
      for (let pass = 0; pass < 2 && pending.length > 0 && !this.stale(generation); pass += 1) {
        const batch = await invoke<{ id: number; ttl_ms: number }>("latency_batch_begin", { mode: "quick", force: true });
        if (this.stale(generation)) break;
        const retry: string[] = [];
        await this.pool(pending, async (id) => {
          if (await this.testOne(id, batch.id, generation, pass === 1)) retry.push(id);
        }, generation);
        pending = retry;
      }
    } catch (failure) {
      if (!this.stale(generation)) {
        const text = failureText(failure);
        this.host.setError(text);
        this.host.update((delays) => {
          const next = { ...delays };
          for (const id of ids) {
            const result = next[id];
            if (result?.status === "testing") next[id] = { ...result, status: "interrupted", delayMs: null, error: text };
          }
          return next;
        });
      }
    } finally {
      if (generation === this.generation) {
        this.active = false;
        this.host.setTesting(false);
      }
    }
  }

  private async pool(ids: readonly string[], work: (id: string) => Promise<void>, generation: number): Promise<void> {
    let next = 0;
    const workers = Math.min(Math.max(1, LATENCY_WORKERS), LATENCY_WORKERS, ids.length);
    const worker = async () => {
      while (next < ids.length && !this.stale(generation)) {
        const id = ids[next++]!;
        await work(id);
      }
    };
    await Promise.all(Array.from({ length: workers }, worker));
  }

  // Answers whether the line asks for another try in a fresh batch.
  private async testOne(id: string, batchId: number, generation: number, second: boolean): Promise<boolean> {
    if (this.stale(generation)) return false;
    const engine = this.host.engineOf(id);
    this.host.update((delays) => ({ ...delays, [id]: { id, engine, delayMs: null, status: "testing", error: null } }));
    try {
      const result = await invoke<LatencyResult>("latency_batch_node", { batchId, id });
      if (result?.status === "cancelled") throw result.error || BATCH_STALE;
      if (this.stale(generation)) return false;
      this.host.update((delays) => ({ ...delays, [id]: result }));
      return false;
    } catch (failure) {
      if (this.stale(generation)) return false;
      const text = failureText(failure);
      if (isStaleFailure(text)) {
        if (!second) return true;
        this.host.update((delays) => ({ ...delays, [id]: { id, engine, delayMs: null, status: "interrupted", error: RETESTED_STALE } }));
        return false;
      }
      this.host.update((delays) => ({ ...delays, [id]: { id, engine, delayMs: null, status: "failed", error: text } }));
      return false;
    }
  }

  async cancel(): Promise<void> {
    this.cancelled = true;
    this.generation += 1;
    if (this.active) {
      this.active = false;
      this.host.setTesting(false);
    }
    this.host.update((delays) => {
      let changed = false;
      const next: Record<string, LatencyResult> = { ...delays };
      for (const [id, result] of Object.entries(delays)) {
        if (result.status === "testing") {
          next[id] = { ...result, status: "cancelled" };
          changed = true;
        }
      }
      return changed ? next : delays;
    });
    try {
      await invoke("latency_cancel");
    } catch (failure) {
      this.host.setError(failureText(failure));
    }
  }
}
