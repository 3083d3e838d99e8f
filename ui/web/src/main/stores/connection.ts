import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { failureText, insideShell, invoke, listen, type Unlisten } from "../../bridge/bridge";
import { BACKEND_EVENTS, dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { readItem, removeItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { engineName } from "./kernelLog";
import { LatencyRunner, readCachedDelays, writeCachedDelays, type Delays, type LatencyResult } from "./latency";
import { AUTOMATIC, AUTOMATIC_NAME, automaticCandidates, isNoticeLine, pickId, selectable, withoutNotices, type LineSummary } from "./lines";
import { connectionAllowed, currentPolicy, loadCachedPolicy, modeAllowed, normaliseOptions, type ConnectionMode, type ConnectionOptions, type Policy } from "./policy";
import { recordServiceStatus, subscribeServiceStatus, type ServiceSnapshot, type ServiceStatus } from "./serviceStatus";
import { visibleInterval } from "./visibility";

export const CLIENT_POLL_MS = 1500;
export const DEFAULT_ENGINE = "pelk";
const EVENT_RING = 128;
const ELAPSED_CAP_MS = 600_000;

export type Health = "running" | "stopped" | "degraded" | "unknown";

export interface EngineStatus {
  running: boolean;
  engine: string | null;
  exitCode: number | null;
  mode?: string | null;
  tun?: boolean | null;
  serviceHosted?: boolean;
  restarted?: boolean;
}

export interface SystemProxyStatus {
  active: boolean;
  recovery: boolean;
  conflict: boolean;
  service: string | null;
  guardEnabled?: boolean;
}

export interface ConnectionStateReport {
  runtime: EngineStatus | null;
  proxy: SystemProxyStatus | null;
  generation?: number;
  health: Health;
  error?: string | null;
  proxyError?: string | null;
}

export interface DesktopStatus {
  version: string;
  platform?: string;
  architecture?: string;
  cores?: { id: string; name: string; installed: boolean; bytes: number }[];
}

export interface ModeRequest {
  mode: ConnectionMode;
  target: boolean;
}

export interface ClientState {
  options: ConnectionOptions;
  networkHealth: Health;
  runtime: EngineStatus;
  proxy: SystemProxyStatus;
  engine: string;
  status: DesktopStatus | null;
  nodes: readonly LineSummary[];
  selectedId: string;
  kernelAutoNode: LineSummary | null;
  delays: Delays;
  testing: boolean;
  connecting: boolean;
  busy: boolean;
  ready: boolean;
  initialized: boolean;
  routeSwitching: boolean;
  message: string;
  error: string;
  // How many failures of what the user asked for have been told: the same text failing again
  // is a new toast.
  errorTold: number;
  logs: string;
  modeRequest: ModeRequest | null;
  policy: Policy | null;
  tunStatus: ServiceSnapshot;
}

export function runtimeTun(runtime: EngineStatus | null | undefined): boolean {
  if (!runtime) return false;
  return typeof runtime.tun === "boolean" ? runtime.tun : runtime.mode === "tun";
}

export function describeOptions(options: ConnectionOptions): string {
  if (options.systemProxy && options.tun) return "系统代理和 TUN 已开启";
  if (options.tun) return "TUN 已连接";
  if (options.systemProxy) return "系统代理已开启";
  return "本地代理运行中";
}

export function readNetworkOptions(): ConnectionOptions {
  try {
    const stored = JSON.parse(readItem("local", STORAGE_KEYS.networkOptions) ?? "null") as unknown;
    if (stored && typeof stored === "object") {
      const { systemProxy, tun } = stored as Record<string, unknown>;
      if (typeof systemProxy === "boolean" && typeof tun === "boolean") return { systemProxy, tun };
    }
  } catch {
    // Unreadable: the defaults.
  }
  return { systemProxy: true, tun: false };
}

const MODE_LABELS: Record<ConnectionMode, string> = { systemProxy: "系统代理", tun: "TUN 模式" };
const EVENT_LABELS = {
  start_click: "点击启动",
  stop_click: "点击关闭",
  start_ok: "启动完成",
  stop_ok: "关闭完成",
  start_failed: "启动失败",
  stop_failed: "关闭失败",
} as const;
type ClientEvent = keyof typeof EVENT_LABELS;

const CLIENT_TAG = "[客户端] ";

// The line of the connection log that the front end adds for one of its own events; the same
// words the backend writes for these events.
export function clientEventLine(mode: ConnectionMode, event: ClientEvent, elapsedMs: number | null, now: number): string {
  const level = event.endsWith("_failed") ? "error" : "info";
  const elapsed = elapsedMs === null ? "" : `，耗时 ${Math.min(Math.max(0, Math.floor(elapsedMs)), ELAPSED_CAP_MS)}ms`;
  return "timestamp_ms=" + String(now) + " level=" + level + ' msg="' + CLIENT_TAG + EVENT_LABELS[event] + "（" + MODE_LABELS[mode] + "）" + elapsed + '"';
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

interface Effective {
  runtime: EngineStatus;
  proxy: SystemProxyStatus;
  effective: ConnectionOptions;
}

interface PreInit {
  id: string;
  pending: boolean;
  task: Promise<void>;
}

export interface StoreSeams {
  now(): number;
  setInterval(run: () => void, ms: number): () => void;
}

const REAL_SEAMS: StoreSeams = {
  now: () => Date.now(),
  setInterval: visibleInterval,
};

// The one owner of the connection: it alone sends the commands that connect, switch, reconnect,
// change the mode and disconnect, and it follows the backend's report every 1.5 s. Operations
// hold one lock; the poll never runs under it and drops answers that arrive after it was taken.
export class ConnectionStore {
  private state: ClientState;
  private readonly listeners = new Set<() => void>();
  private locked = false;
  private lockEpoch = 0;
  private waiters: (() => void)[] = [];
  private wasRunning = false;
  // The user asked for a stop outside the page (the tray, quitting): the kernel's end that the
  // next poll sees is that stop, not a failure.
  private userStopAsked = false;
  private preInit: PreInit | null = null;
  private pendingSwitch: string | null = null;
  private ring: string[] = [];
  private polling: Promise<void> | null = null;
  // Saved settings (the route mode, DNS, …) changed since the kernel's configuration was built.
  private settingsChanged = false;
  // The error the last failed poll left; the next good poll shows that it is over.
  private pollError = "";
  private logsReading: Promise<void> | null = null;
  private started = false;
  private initialising = false;
  private teardown: (() => void)[] = [];
  private readonly latency: LatencyRunner;
  readonly shell: boolean;

  constructor(private readonly seams: StoreSeams = REAL_SEAMS) {
    this.shell = insideShell();
    const selected = readItem("local", STORAGE_KEYS.node) ?? "";
    this.state = {
      options: readNetworkOptions(),
      networkHealth: "stopped",
      runtime: { running: false, engine: null, exitCode: null },
      proxy: { active: false, recovery: false, conflict: false, service: null },
      engine: DEFAULT_ENGINE,
      status: null,
      nodes: [],
      selectedId: selected,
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
    this.latency = new LatencyRunner({
      delays: () => this.state.delays,
      update: (change) => {
        const next = change(this.state.delays);
        if (next === this.state.delays) return;
        this.set({ delays: next });
        writeCachedDelays(next);
      },
      setTesting: (testing) => this.set({ testing }),
      setError: (error) => this.fail(error),
      engineOf: (id) => this.state.nodes.find((line) => line.id === id)?.engine ?? this.state.engine,
    });
  }

  // ---- subscription -------------------------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): ClientState => this.state;

  private set(change: Partial<ClientState>): void {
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
    this.maybePreInitialise();
  }

  // A failure of something the user asked for: told even when its text is the one shown last.
  private fail(text: string, change: Partial<ClientState> = {}): void {
    this.set({ ...change, error: text, errorTold: this.state.errorTold + 1 });
  }

  private setOptions(options: ConnectionOptions): void {
    writeItem("local", STORAGE_KEYS.networkOptions, JSON.stringify(options));
    if (options.systemProxy !== this.state.options.systemProxy || options.tun !== this.state.options.tun) this.set({ options });
  }

  private select(id: string): void {
    writeItem("local", STORAGE_KEYS.node, id);
    if (id !== this.state.selectedId) this.set({ selectedId: id });
  }

  private setEngine(engine: string): void {
    writeItem("local", STORAGE_KEYS.engine, engine);
    if (engine !== this.state.engine) this.set({ engine });
  }

  // ---- life cycle ---------------------------------------------------------------------------

  start(): void {
    if (this.started) return;
    this.started = true;
    const policyChanged = () => this.set({ policy: currentPolicy() });
    window.addEventListener(PAGE_EVENTS.connectionPolicy, policyChanged);
    this.teardown.push(() => window.removeEventListener(PAGE_EVENTS.connectionPolicy, policyChanged));
    const settingsSaved = () => {
      this.settingsChanged = true;
    };
    window.addEventListener(PAGE_EVENTS.advancedSettings, settingsSaved);
    this.teardown.push(() => window.removeEventListener(PAGE_EVENTS.advancedSettings, settingsSaved));
    this.teardown.push(subscribeServiceStatus((tunStatus) => this.set({ tunStatus })));
    if (!this.shell) {
      this.set({ error: "请在客户端内管理配置", initialized: true });
      return;
    }
    loadCachedPolicy();
    this.teardown.push(this.seams.setInterval(() => void this.refresh(), CLIENT_POLL_MS));
    const unlistens: Promise<Unlisten>[] = [
      listen<string>(BACKEND_EVENTS.networkRecoveryError, (text) => {
        // A stop that failed leaves whatever still runs unexplained.
        this.userStopAsked = false;
        this.fail(failureText(text));
      }),
      // The tray tells its stop and quit before the engine stops (the page carries out its other items).
      listen<unknown>(BACKEND_EVENTS.trayAction, (id) => {
        if (id === "stop" || id === "quit") this.userStopAsked = true;
      }),
      listen(BACKEND_EVENTS.systemProxyReleased, () => void this.refresh()),
    ];
    this.teardown.push(() => unlistens.forEach((u) => void u.then((stop) => stop())));
    if (!this.initialising) {
      this.initialising = true;
      void this.initialise();
    }
  }

  stop(): void {
    for (const undo of this.teardown.splice(0)) undo();
    this.started = false;
  }

  private async initialise(): Promise<void> {
    try {
      // The saved kernel configuration is loaded for its checks and migration only: the text is
      // not kept here, since stopping the kernel does not need it.
      const [status] = await Promise.all([
        invoke<DesktopStatus>("desktop_status"),
        invoke<string>("core_config_load", { engine: DEFAULT_ENGINE }),
      ]);
      this.set({ status, ready: true });
      await this.reloadNodes();
    } catch (failure) {
      this.set({ error: failureText(failure) });
    } finally {
      this.set({ initialized: true });
    }
    // The first report now rather than a poll interval later.
    await this.refresh();
  }

  // ---- lock ---------------------------------------------------------------------------------

  private tryLock(): boolean {
    if (this.locked) return false;
    this.locked = true;
    this.lockEpoch += 1;
    return true;
  }

  private async waitLock(): Promise<void> {
    while (!this.tryLock()) await new Promise<void>((resolve) => this.waiters.push(resolve));
  }

  private unlock(): void {
    this.locked = false;
    for (const wake of this.waiters.splice(0)) wake();
  }

  // ---- reading and applying the state --------------------------------------------------------

  private async readReport(): Promise<ConnectionStateReport> {
    try {
      return await invoke<ConnectionStateReport>("connection_state");
    } catch (failure) {
      this.set({ networkHealth: "unknown" });
      throw failure;
    }
  }

  private missingProxy(): SystemProxyStatus {
    return { active: false, recovery: true, conflict: false, service: null, guardEnabled: this.state.proxy.guardEnabled };
  }

  private applyReport(report: ConnectionStateReport, tolerateProxy: boolean): Effective {
    this.set({ networkHealth: report.health });
    if (!report.runtime) throw report.error || "连接状态未知，请重试或断开";
    let proxy = report.proxy;
    if (!proxy) {
      if (!tolerateProxy) throw report.proxyError || "系统代理状态待确认";
      proxy = this.missingProxy();
    }
    return this.store(report.runtime, proxy);
  }

  private store(runtime: EngineStatus, proxy: SystemProxyStatus): Effective {
    const effective = { systemProxy: runtime.running && proxy.active, tun: runtime.running && runtimeTun(runtime) };
    this.set({ runtime, proxy });
    this.wasRunning = runtime.running;
    if (runtime.running) this.setOptions({ systemProxy: proxy.active || proxy.guardEnabled === true, tun: effective.tun });
    return { runtime, proxy, effective };
  }

  private async readState(tolerateProxy: boolean): Promise<Effective> {
    return this.applyReport(await this.readReport(), tolerateProxy);
  }

  private async readProxy(tolerant: boolean): Promise<SystemProxyStatus> {
    try {
      return await invoke<SystemProxyStatus>("system_proxy_status");
    } catch (failure) {
      if (!tolerant) throw failure;
      return this.missingProxy();
    }
  }

  // A kernel answer (`EngineStatus`) together with a fresh proxy status.
  private async applyAnswer(runtime: EngineStatus, tolerant: boolean): Promise<Effective> {
    const proxy = await this.readProxy(tolerant);
    this.set({ networkHealth: runtime.running ? "running" : "stopped" });
    return this.store(runtime, proxy);
  }

  refresh = async (): Promise<void> => {
    if (!this.shell || this.locked || this.preInit?.pending) return;
    if (this.polling) return this.polling;
    const epoch = this.lockEpoch;
    const taken = () => this.locked || this.lockEpoch !== epoch;
    const poll = (async () => {
      try {
        const [status, report] = await Promise.all([invoke<DesktopStatus>("desktop_status"), this.readReport()]);
        if (taken()) return;
        const ranBefore = this.wasRunning;
        this.set({ status });
        const { runtime } = this.applyReport(report, true);
        if (runtime.running && readItem("local", STORAGE_KEYS.node) === AUTOMATIC) {
          const current = await invoke<LineSummary | null>("node_current").catch(() => null);
          if (!taken()) this.set({ kernelAutoNode: current ?? null });
        }
        if (ranBefore && !runtime.running)
          this.set({ message: this.userStopAsked ? "已断开，代理已恢复" : "连接已停止，请查看日志" });
        // Asked while nothing ran, the stop has nothing left to explain.
        if (!runtime.running) this.userStopAsked = false;
        if (this.pollError && this.state.error === this.pollError) this.set({ error: "" });
        this.pollError = "";
      } catch (failure) {
        this.pollError = failureText(failure);
        this.set({ error: this.pollError });
      }
    })();
    this.polling = poll.finally(() => {
      this.polling = null;
    });
    return this.polling;
  };

  // ---- lines --------------------------------------------------------------------------------

  reloadNodes = async (): Promise<LineSummary[]> => {
    const listed = await invoke<LineSummary[]>("nodes_list");
    const nodes = withoutNotices(Array.isArray(listed) ? listed : []);
    const stored = readItem("local", STORAGE_KEYS.node);
    const selected = stored === AUTOMATIC && nodes.length > 0 ? AUTOMATIC : pickId(stored, nodes);
    this.set({ nodes, ...(nodes.length === 0 ? { kernelAutoNode: null } : {}) });
    this.select(selected);
    dispatchPageEvent(PAGE_EVENTS.subscriptionsUpdated);
    return nodes;
  };

  pickNode = (id: string): void => {
    const line = this.state.nodes.find((candidate) => candidate.id === id);
    // Notice lines never reach the list, so an id that is not listed may be one.
    if ((line && isNoticeLine(line.name)) || !selectable(id, this.state.nodes)) return;
    this.select(id);
  };

  // ---- pre-initialisation and the service ----------------------------------------------------

  private maybePreInitialise(): void {
    const s = this.state;
    if (!this.shell || !s.ready || !s.policy || !s.selectedId || this.preInit || s.runtime.running) return;
    if (!modeAllowed(s.policy, "systemProxy") && !modeAllowed(s.policy, "tun")) return;
    if (s.nodes.length === 0 || !selectable(s.selectedId, s.nodes)) return;
    void this.preInitialise();
  }

  private preInitialise(): Promise<void> {
    if (this.preInit) return this.preInit.task;
    const id = this.state.selectedId;
    const record: PreInit = { id, pending: true, task: Promise.resolve() };
    this.preInit = record;
    record.task = (async () => {
      try {
        // Not required: a service that cannot be made ready matters to TUN only, and a TUN
        // connect prepares it again and reports why.
        try {
          recordServiceStatus(await invoke<ServiceStatus>("startup_prepare_service", { required: false }));
        } catch {
          // See above.
        }
        await invoke("node_initialize", { id });
      } catch {
        // The following connect reports what is wrong.
      } finally {
        record.pending = false;
        void this.refresh();
      }
    })();
    return record.task;
  }

  private async prepareService(options: ConnectionOptions): Promise<void> {
    if (!options.tun) return;
    recordServiceStatus(await invoke<ServiceStatus>("startup_prepare_service", { required: true }));
  }

  private normaliseOptions(): void {
    const { policy, runtime, busy, options } = this.state;
    if (!policy || runtime.running || busy) return;
    const next = normaliseOptions(policy, options);
    if (next.systemProxy !== options.systemProxy || next.tun !== options.tun) this.setOptions(next);
  }

  // ---- client events and logs -----------------------------------------------------------------

  private logEvent(mode: ConnectionMode, event: ClientEvent, elapsedMs: number | null): void {
    const now = this.seams.now();
    const line = clientEventLine(mode, event, elapsedMs, now);
    this.ring = [...this.ring, line].slice(-EVENT_RING);
    this.set({ logs: this.state.logs ? `${this.state.logs}\n${line}` : line });
    const elapsed = elapsedMs === null ? null : Math.min(Math.max(0, Math.floor(elapsedMs)), ELAPSED_CAP_MS);
    invoke("client_connection_event", { mode, event, elapsedMs: elapsed, timestampMs: now }).catch(() => undefined);
  }

  loadLogs = (): Promise<void> => {
    if (this.logsReading) return this.logsReading;
    const engine = engineName(this.state.runtime.engine || this.state.engine);
    this.logsReading = invoke<string>("core_logs", { engine })
      .then((text) => {
        const seen = new Set<string>();
        const lines: string[] = [];
        for (const line of [...String(text ?? "").split("\n"), ...this.ring]) {
          if (line.trim() === "" || seen.has(line)) continue;
          seen.add(line);
          lines.push(line);
        }
        this.set({ logs: lines.join("\n") });
      })
      .catch((failure: unknown) => this.set({ error: failureText(failure) }))
      .finally(() => {
        this.logsReading = null;
      });
    return this.logsReading;
  };

  clearFeedback = (): void => this.set({ message: "", error: "" });

  // Measurements belong to the account whose lines they measured: another account, or none, starts
  // without them.
  clearLatency = async (): Promise<void> => {
    if (this.latency.running) await this.latency.cancel();
    removeItem("local", STORAGE_KEYS.latency);
    this.set({ delays: {} });
  };

  // ---- the power button ---------------------------------------------------------------------

  private modeOn(mode: ConnectionMode): boolean {
    const { proxy, runtime } = this.state;
    return mode === "systemProxy" ? proxy.active || proxy.guardEnabled === true : runtime.running && runtimeTun(runtime);
  }

  toggleModeConnection = async (mode: ConnectionMode): Promise<void> => {
    if (this.locked || this.state.busy) return;
    const target = !this.modeOn(mode);
    const begun = this.seams.now();
    this.logEvent(mode, target ? "start_click" : "stop_click", null);
    this.tryLock();
    this.set({ modeRequest: { mode, target }, busy: true, message: "", error: "" });
    const tolerant = mode === "tun";
    let failed = false;
    let fullConnect = false;
    try {
      fullConnect = await this.toggle(mode, target, tolerant);
    } catch (failure) {
      failed = true;
      this.logEvent(mode, target ? "start_failed" : "stop_failed", this.seams.now() - begun);
      this.fail(failureText(failure), { message: "" });
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
      await this.readState(tolerant).catch(() => undefined);
    } finally {
      if (!failed) this.logEvent(mode, target ? "start_ok" : "stop_ok", this.seams.now() - begun);
      this.set({ modeRequest: null });
      this.unlock();
      this.set({ busy: false, connecting: false });
    }
    if (fullConnect) await this.reloadNodes().catch((failure: unknown) => this.fail(failureText(failure)));
  };

  // Answers whether it made a full connect.
  private async toggle(mode: ConnectionMode, target: boolean, tolerant: boolean): Promise<boolean> {
    if (mode === "systemProxy" && !target) {
      const answer = await invoke<EngineStatus>("connection_mode_set", { mode: "systemProxy", enabled: false });
      await this.applyAnswer(answer, false);
      if (!this.state.runtime.running) this.setOptions({ ...this.state.options, systemProxy: false });
      this.set({ message: "系统代理已关闭" });
      return false;
    }
    if (target && !modeAllowed(currentPolicy(), mode)) throw "连接暂不可用，请稍后重试";
    const lines = this.state.nodes;
    if (target && !this.state.runtime.running && this.state.selectedId) {
      if (mode === "tun") await this.prepareService({ systemProxy: false, tun: true });
      await this.preInitialise();
    }
    const done = (s: Effective) =>
      (mode === "systemProxy" ? s.effective.systemProxy : s.effective.tun) === target &&
      !(mode === "systemProxy" && s.proxy.guardEnabled !== true);
    let state = await this.readState(tolerant);
    const ranAtFirstRead = state.runtime.running;
    if (done(state)) {
      if (state.runtime.running) this.set({ message: describeOptions(state.effective) });
      return false;
    }
    if (!state.runtime.running && !selectable(this.state.selectedId, lines)) throw "请选择可用线路";
    if (mode === "tun" && target && !state.runtime.serviceHosted) {
      await this.prepareService({ systemProxy: false, tun: true });
      state = await this.readState(true);
      if (ranAtFirstRead && !state.runtime.running) throw "连接已停止，请查看日志";
      if (done(state)) {
        if (state.runtime.running) this.set({ message: describeOptions(state.effective) });
        return false;
      }
      if (!modeAllowed(currentPolicy(), mode)) throw "连接暂不可用，请稍后重试";
    }
    const selected = this.state.selectedId;
    // A kernel started ahead (pre-initialised) but carrying nothing yet still has the settings of
    // its start: after a change, turning a mode on connects anew with the saved ones.
    const idleAndStale = target && state.runtime.running && !state.effective.systemProxy && !state.effective.tun && this.settingsChanged;
    if ((state.runtime.running && !target) || (!idleAndStale && (!this.preInit || this.preInit.id === selected))) {
      const answer = await invoke<EngineStatus>("connection_mode_set", { mode, enabled: target });
      const described = (effective: ConnectionOptions) =>
        answer.restarted ? "设置已更新，已重新连接" : describeOptions({ ...effective, [mode]: target });
      this.set({ message: described(state.effective) });
      const applied = await this.applyAnswer(answer, tolerant);
      if (!applied.runtime.running) throw "连接已停止，请查看日志";
      this.set({ message: answer.restarted ? "设置已更新，已重新连接" : describeOptions(applied.effective) });
      return false;
    }
    const options = { ...(state.runtime.running ? state.effective : { systemProxy: false, tun: false }), [mode]: true };
    this.set({ connecting: true });
    const engine = await invoke<string>("node_connect", { id: selected, systemProxy: options.systemProxy, tun: options.tun });
    this.settingsChanged = false;
    this.set({ message: describeOptions(options) });
    const after = await this.readState(tolerant);
    if (!after.runtime.running) throw "启动失败，请查看日志";
    if (this.preInit) this.preInit.id = selected;
    this.select(selected);
    this.setEngine(typeof engine === "string" && engine ? engine : DEFAULT_ENGINE);
    this.set({ message: describeOptions(after.effective) });
    return true;
  }

  // ---- switching lines --------------------------------------------------------------------------

  connectNode = async (id: string): Promise<void> => {
    if (!selectable(id, this.state.nodes)) {
      this.fail("请选择可用线路");
      return;
    }
    if (this.state.routeSwitching) {
      this.pendingSwitch = id;
      return;
    }
    if (this.locked) return;
    if (this.state.networkHealth === "unknown") {
      this.fail("连接状态未知，请先断开");
      return;
    }
    this.tryLock();
    this.set({ routeSwitching: true, busy: true, connecting: true });
    let connectedAny = false;
    try {
      let next: string | null = id;
      while (next !== null) {
        const current: string = next;
        this.pendingSwitch = null;
        this.set({ message: "", error: "" });
        const options = this.state.options;
        if (!connectionAllowed(currentPolicy(), options)) {
          this.fail("连接暂不可用，请稍后重试");
          break;
        }
        const wasRunning = this.state.runtime.running;
        try {
          if (!this.state.runtime.serviceHosted) await this.prepareService(options);
          const engine = await invoke<string>("node_connect", { id: current, systemProxy: options.systemProxy, tun: options.tun });
          connectedAny = true;
          this.settingsChanged = false;
          if (this.preInit) this.preInit.id = current;
          this.select(current);
          const name = typeof engine === "string" && engine ? engine : DEFAULT_ENGINE;
          this.setEngine(name);
          this.set({
            runtime: { ...this.state.runtime, running: true, engine: name, tun: options.tun },
            networkHealth: "running",
            message: wasRunning ? "线路切换成功" : describeOptions(options),
          });
          this.wasRunning = true;
        } catch (failure) {
          this.fail(failureText(failure), { message: "" });
          dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
        }
        next = this.pendingSwitch;
      }
    } finally {
      this.pendingSwitch = null;
      this.set({ routeSwitching: false });
      this.unlock();
      this.set({ connecting: false, busy: false });
      void this.refresh();
      if (connectedAny) await this.reloadNodes().catch(() => undefined);
    }
  };

  // ---- reconnect, disconnect, recovery --------------------------------------------------------

  reconnectCurrent = async (applySettings = false): Promise<boolean> => {
    await this.waitLock();
    this.set({ busy: true, message: "", error: "" });
    try {
      const lines = await this.reloadNodes();
      const state = await this.readState(false);
      if (!state.runtime.running) return false;
      const stored = readItem("local", STORAGE_KEYS.node);
      const id = stored === AUTOMATIC && lines.length > 0 ? AUTOMATIC : pickId(stored, lines);
      if (!id) throw "没有可重连的线路";
      const engine = await invoke<string>("node_connect", {
        id,
        systemProxy: state.proxy.active || state.proxy.guardEnabled === true,
        tun: runtimeTun(state.runtime),
        refreshOnly: true,
        ...(applySettings ? { applySettings: true } : {}),
      });
      const after = await this.readState(false);
      if (!after.runtime.running) throw "重连失败，请查看日志";
      this.select(id);
      this.setEngine(typeof engine === "string" && engine ? engine : DEFAULT_ENGINE);
      await this.reloadNodes();
      return true;
    } catch (failure) {
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
      await this.readState(false).catch(() => undefined);
      throw failureText(failure);
    } finally {
      this.set({ busy: false });
      this.unlock();
    }
  };

  action = async (command: "core_stop"): Promise<void> => {
    if (command !== "core_stop" || !this.tryLock()) return;
    this.set({ busy: true, message: "", error: "" });
    try {
      if (this.latency.running) await this.latency.cancel();
      await invoke("core_stop", { engine: this.state.engine });
      const runtime = await invoke<EngineStatus>("core_runtime");
      this.wasRunning = runtime.running;
      this.set({ runtime, networkHealth: runtime.running ? "running" : "stopped", message: "已断开，代理已恢复" });
    } catch (failure) {
      this.fail(failureText(failure));
    } finally {
      this.unlock();
      this.set({ busy: false });
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
    }
  };

  recoverProxy = async (): Promise<void> => {
    if (!this.tryLock()) return;
    this.set({ busy: true, message: "", error: "" });
    try {
      const status = await invoke<SystemProxyStatus>("system_proxy_status");
      if (status.conflict) {
        await invoke("system_proxy_release");
        this.set({ message: "恢复记录已清除，可重新连接" });
      } else {
        await invoke("system_proxy_set", { service: "current-user", enabled: false });
        this.set({ message: "原网络设置已恢复" });
      }
    } catch (failure) {
      this.fail(failureText(failure));
    } finally {
      this.unlock();
      this.set({ busy: false });
      void this.refresh();
    }
  };

  // ---- latency ------------------------------------------------------------------------------

  testNodes = (ids: readonly string[]): Promise<void> => this.latency.run(ids);

  testAutomatic = (): Promise<void> => this.latency.run(automaticCandidates(this.state.nodes).map((line) => line.id));

  cancelLatency = (): Promise<void> => this.latency.cancel();
}

export interface Client extends ClientState {
  selectedNode: LineSummary | null;
  displayNode: LineSummary | null;
  automatic: boolean;
  autoNode: LineSummary | null;
  autoDelay: LatencyResult | null;
  connected: boolean;
  config: Record<string, string>;
  toggleModeConnection(mode: ConnectionMode): Promise<void>;
  connectNode(id: string): Promise<void>;
  pickNode(id: string): void;
  reconnectCurrent(applySettings?: boolean): Promise<boolean>;
  reloadNodes(): Promise<LineSummary[]>;
  refresh(): Promise<void>;
  recoverProxy(): Promise<void>;
  testNodes(ids: readonly string[]): Promise<void>;
  testAutomatic(): Promise<void>;
  cancelLatency(): Promise<void>;
  action(command: "core_stop"): Promise<void>;
  loadLogs(): Promise<void>;
  clearFeedback(): void;
  clearLatency(): Promise<void>;
}

function fastest(lines: readonly LineSummary[], delays: Delays): LineSummary | null {
  let best: LineSummary | null = null;
  let bestDelay = Infinity;
  for (const line of lines) {
    const result = delays[line.id];
    if (result?.status === "success" && typeof result.delayMs === "number" && result.delayMs < bestDelay) {
      best = line;
      bestDelay = result.delayMs;
    }
  }
  return best;
}

// The members the screens read, derived from the store's state.
export function deriveClient(store: ConnectionStore, state: ClientState): Client {
  const automatic = state.selectedId === AUTOMATIC && state.nodes.length > 0;
  const pseudo: LineSummary = { id: AUTOMATIC, name: AUTOMATIC_NAME, protocol: "auto", engine: state.engine };
  const selectedNode = automatic ? pseudo : (state.nodes.find((line) => line.id === state.selectedId) ?? null);
  const autoNode = automatic && state.runtime.running ? state.kernelAutoNode : fastest(automaticCandidates(state.nodes), state.delays);
  let autoDelay: LatencyResult | null = null;
  const storedAuto = state.delays[AUTOMATIC] ?? null;
  if (storedAuto?.status === "testing") autoDelay = storedAuto;
  else if (autoNode) autoDelay = state.delays[autoNode.id] ?? storedAuto;
  const displayNode = automatic ? (autoNode ?? pseudo) : selectedNode;
  return {
    ...state,
    automatic,
    selectedNode,
    autoNode,
    autoDelay,
    displayNode,
    connected: state.runtime.running && state.networkHealth !== "unknown",
    config: { [DEFAULT_ENGINE]: "" },
    toggleModeConnection: store.toggleModeConnection,
    connectNode: store.connectNode,
    pickNode: store.pickNode,
    reconnectCurrent: store.reconnectCurrent,
    reloadNodes: store.reloadNodes,
    refresh: store.refresh,
    recoverProxy: store.recoverProxy,
    testNodes: store.testNodes,
    testAutomatic: store.testAutomatic,
    cancelLatency: store.cancelLatency,
    action: store.action,
    loadLogs: store.loadLogs,
    clearFeedback: store.clearFeedback,
    clearLatency: store.clearLatency,
  };
}

// The root page's connection client, created once for the window's lifetime.
export function useClient(): Client {
  const [store] = useState(() => new ConnectionStore());
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const state = useSyncExternalStore(store.subscribe, store.snapshot);
  return useMemo(() => deriveClient(store, state), [store, state]);
}
