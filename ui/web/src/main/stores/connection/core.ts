// The connection store's state, its listeners and its one lock, with what the store's parts
// share about the run: every part reads and changes the connection through this object.
import { insideShell } from "../../../bridge/bridge";
import { readItem, STORAGE_KEYS, writeItem } from "../../../preferences/storage";
import { readCachedDelays } from "../latency";
import { currentPolicy, normaliseOptions, type ConnectionOptions } from "../policy";
import { visibleInterval } from "../visibility";
import { DEFAULT_ENGINE, readNetworkOptions, type ClientState } from "./state";

export interface StoreSeams {
  now(): number;
  setInterval(run: () => void, ms: number): () => void;
}

export const REAL_SEAMS: StoreSeams = {
  now: () => Date.now(),
  setInterval: visibleInterval,
};

// A line started ahead of the power button, without system proxy or TUN.
export interface PreInit {
  id: string;
  pending: boolean;
  task: Promise<void>;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return false;
  }
}

export class ConnectionCore {
  private state: ClientState;
  private readonly listeners = new Set<() => void>();
  private lockHeld = false;
  private epoch = 0;
  private waiters: (() => void)[] = [];
  readonly shell: boolean;
  // Whether the kernel ran at the last reading: its end seen by the next one is news.
  wasRunning = false;
  // The user asked for a stop outside the page (the tray, quitting): the kernel's end that the
  // next poll sees is that stop, not a failure.
  userStopAsked = false;
  preInit: PreInit | null = null;
  // Saved settings (the route mode, DNS, …) changed since the kernel's configuration was built.
  settingsChanged = false;

  // `changed` runs after every change of the state (the pre-initialisation watches it).
  constructor(
    readonly seams: StoreSeams,
    private readonly changed: () => void,
  ) {
    this.shell = insideShell();
    this.state = {
      options: readNetworkOptions(),
      networkHealth: "stopped",
      runtime: { running: false, engine: null, exitCode: null },
      proxy: { active: false, recovery: false, conflict: false, service: null },
      engine: DEFAULT_ENGINE,
      status: null,
      nodes: [],
      selectedId: readItem("local", STORAGE_KEYS.node) ?? "",
      kernelAutoNode: null,
      delays: readCachedDelays(seams.now()),
      testing: false,
      connecting: false,
      busy: false,
      ready: false,
      initialized: false,
      routeSwitching: false,
      message: "",
      error: "",
      errorTold: 0,
      logs: "",
      modeRequest: null,
      policy: currentPolicy(),
      tunStatus: {},
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): ClientState => this.state;

  set(change: Partial<ClientState>): void {
    const before = this.state;
    // Every poll brings fresh copies of the same records; only a real change re-renders.
    const changed = (Object.keys(change) as (keyof ClientState)[]).filter((key) => !sameValue(before[key], change[key]));
    if (changed.length === 0) return;
    this.state = { ...before, ...change };
    for (const listener of [...this.listeners]) listener();
    if (
      before.policy !== this.state.policy ||
      before.runtime.running !== this.state.runtime.running ||
      before.busy !== this.state.busy
    ) {
      this.normaliseOptions();
    }
    this.changed();
  }

  // A failure of something the user asked for: told even when its text is the one shown last.
  fail(text: string, change: Partial<ClientState> = {}): void {
    this.set({ ...change, error: text, errorTold: this.state.errorTold + 1 });
  }

  setOptions(options: ConnectionOptions): void {
    writeItem("local", STORAGE_KEYS.networkOptions, JSON.stringify(options));
    if (options.systemProxy !== this.state.options.systemProxy || options.tun !== this.state.options.tun) this.set({ options });
  }

  select(id: string): void {
    writeItem("local", STORAGE_KEYS.node, id);
    if (id !== this.state.selectedId) this.set({ selectedId: id });
  }

  setEngine(engine: string): void {
    writeItem("local", STORAGE_KEYS.engine, engine);
    if (engine !== this.state.engine) this.set({ engine });
  }

  // The options a policy forbids are turned off while nothing runs.
  private normaliseOptions(): void {
    const { policy, runtime, busy, options } = this.state;
    if (!policy || runtime.running || busy) return;
    const next = normaliseOptions(policy, options);
    if (next.systemProxy !== options.systemProxy || next.tun !== options.tun) this.setOptions(next);
  }

  // ---- the lock: the user's operations take turns; the poll never runs under it ----------------

  get locked(): boolean {
    return this.lockHeld;
  }

  // Raised by each taking of the lock, so a poll can tell that one came between.
  get lockEpoch(): number {
    return this.epoch;
  }

  tryLock(): boolean {
    if (this.lockHeld) return false;
    this.lockHeld = true;
    this.epoch += 1;
    return true;
  }

  async waitLock(): Promise<void> {
    while (!this.tryLock()) await new Promise<void>((resolve) => this.waiters.push(resolve));
  }

  unlock(): void {
    this.lockHeld = false;
    for (const wake of this.waiters.splice(0)) wake();
  }
}
