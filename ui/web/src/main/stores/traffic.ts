import { useEffect, useSyncExternalStore } from "react";
import { failureText, invoke } from "../../bridge/bridge";
import { visibleInterval } from "./visibility";

export interface Connection {
  id: string;
  host: string;
  destination: string;
  network: string;
  upload: number;
  download: number;
  chains: string[];
  start: string;
}

export interface ConnectionStats {
  session: string;
  uploadTotal: number;
  downloadTotal: number;
  uploadRate: number;
  downloadRate: number;
  connections: Connection[];
  connectionCount: number;
}

export interface Sample {
  time: number;
  upload: number | null;
  download: number | null;
}

export interface TrafficSnapshot {
  stats?: ConnectionStats;
  error: string;
  session?: string;
  history?: Sample[];
}

export const TRAFFIC_POLL_MS = 1500;
export const HISTORY_LIMIT = 402;
export const HISTORY_SPAN_MS = 600_000;
const MIN_SAMPLE_GAP_MS = 1000;
const GAP_AFTER_MS = 5000;

const EMPTY: TrafficSnapshot = { error: "" };

function rate(value: unknown): number | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.max(0, value);
}

// The history after one more statistics answer at `now`: a new session starts over, samples
// closer than a second to the last are dropped, and a pause of more than five seconds leaves a
// gap the chart does not bridge.
export function appendSample(
  previous: Sample[] | undefined,
  previousSession: string | undefined,
  stats: ConnectionStats,
  now: number,
): Sample[] {
  const kept = previous && previousSession === stats.session ? previous.filter((s) => now - s.time <= HISTORY_SPAN_MS) : [];
  const last = kept[kept.length - 1];
  if (last && now - last.time < MIN_SAMPLE_GAP_MS) return kept;
  const next = [...kept];
  if (last && now - last.time > GAP_AFTER_MS) next.push({ time: last.time + TRAFFIC_POLL_MS, upload: null, download: null });
  next.push({ time: now, upload: rate(stats.uploadRate), download: rate(stats.downloadRate) });
  return next.slice(-HISTORY_LIMIT);
}

export interface TrafficDeps {
  stats(): Promise<ConnectionStats>;
  now(): number;
}

const defaultDeps: TrafficDeps = {
  stats: () => invoke<ConnectionStats>("connection_stats"),
  now: () => Date.now(),
};

// One store for every traffic view: it polls the backend's connection statistics only while at
// least one view is active, one request at a time.
export class TrafficStore {
  private snapshot: TrafficSnapshot = EMPTY;
  private readonly subscribers = new Set<() => void>();
  private active = 0;
  private generation = 0;
  private stopTimer: (() => void) | undefined;
  private inFlight: Promise<void> | null = null;
  private paused = false;

  constructor(private readonly deps: TrafficDeps = defaultDeps) {}

  subscribe = (listener: () => void) => {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  };

  read = (): TrafficSnapshot => this.snapshot;

  activeViews(): number {
    return this.active;
  }

  private set(next: TrafficSnapshot) {
    this.snapshot = next;
    for (const listener of [...this.subscribers]) listener();
  }

  // An active view registers; the returned function leaves.
  enter(): () => void {
    this.active += 1;
    if (this.active === 1) {
      this.generation += 1;
      this.set(EMPTY);
      void this.poll();
      this.stopTimer = visibleInterval(() => void this.poll(), TRAFFIC_POLL_MS);
    }
    let left = false;
    return () => {
      if (left) return;
      left = true;
      this.active -= 1;
      if (this.active === 0) {
        this.generation += 1;
        this.stopTimer?.();
        this.stopTimer = undefined;
        this.inFlight = null;
        this.paused = false;
        this.set(EMPTY);
      }
    };
  }

  poll(): Promise<void> {
    if (this.paused || this.active === 0) return Promise.resolve();
    if (this.inFlight) return this.inFlight;
    const generation = this.generation;
    const run = this.deps
      .stats()
      .then(
        (stats) => {
          if (generation !== this.generation) return;
          const previous = this.snapshot;
          this.set({
            stats,
            error: "",
            session: stats.session,
            history: appendSample(previous.history, previous.session, stats, this.deps.now()),
          });
        },
        (failure: unknown) => {
          if (generation !== this.generation) return;
          const { stats: _dropped, ...rest } = this.snapshot;
          this.set({ ...rest, error: failureText(failure) });
        },
      )
      .finally(() => {
        if (this.inFlight === run) this.inFlight = null;
      });
    this.inFlight = run;
    return run;
  }

  // Stops polling while the account signs out; the returned function resumes (when the sign-out
  // fails). Takes effect only while a view is active.
  pause(): () => void {
    if (this.active === 0) return () => {};
    this.paused = true;
    this.generation += 1;
    this.inFlight = null;
    this.set(EMPTY);
    return () => {
      this.paused = false;
      if (this.active > 0) void this.poll();
    };
  }
}

export const trafficStore = new TrafficStore();

export function closeConnection(id: string, session: string): Promise<unknown> {
  return invoke("connection_close", { id, session });
}

// The traffic as a view sees it: an inactive view reads the empty snapshot.
export function useTraffic(running: boolean, store: TrafficStore = trafficStore): TrafficSnapshot {
  useEffect(() => (running ? store.enter() : undefined), [running, store]);
  const snapshot = useSyncExternalStore(store.subscribe, store.read, store.read);
  return running ? snapshot : EMPTY;
}
