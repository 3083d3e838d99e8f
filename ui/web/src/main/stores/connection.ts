import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { failureText, invoke } from "../../bridge/bridge";
import { removeItem, STORAGE_KEYS } from "../../preferences/storage";
import { LatencyRunner, writeCachedDelays } from "./latency";
import { automaticCandidates } from "./lines";
import { loadCachedPolicy } from "./policy";
import { deriveClient, type Client, type ClientActions } from "./connection/client";
import { ConnectionCore, REAL_SEAMS, type StoreSeams } from "./connection/core";
import { ConnectionEventLog } from "./connection/eventLog";
import { LineChoice } from "./connection/lineChoice";
import { LineSwitch } from "./connection/lineSwitch";
import { listenToBackend, listenToPage } from "./connection/listeners";
import { ModeSwitch } from "./connection/modeSwitch";
import { Preparation } from "./connection/preparation";
import { Reconnect } from "./connection/reconnect";
import { ConnectionReport } from "./connection/report";
import { CLIENT_POLL_MS, DEFAULT_ENGINE, type ClientState, type DesktopStatus } from "./connection/state";

// What the screens take from the connection store.
export { runtimeTun, type EngineStatus } from "./connection/state";
export type { Client } from "./connection/client";

// The one owner of the connection: it alone sends the commands that connect, switch, reconnect,
// change the mode and disconnect, and it follows the backend's report every 1.5 s. Operations
// hold one lock (`connection/core`); each concern is a part of its own in `connection/`, and
// this object wires them and runs the life cycle.
export class ConnectionStore implements ClientActions {
  private readonly core: ConnectionCore;
  private readonly report: ConnectionReport;
  private readonly preparation: Preparation;
  private readonly lines: LineChoice;
  private readonly log: ConnectionEventLog;
  private readonly latency: LatencyRunner;
  private readonly modes: ModeSwitch;
  private readonly switching: LineSwitch;
  private readonly reconnect: Reconnect;
  private started = false;
  private initialising = false;
  private teardown: (() => void)[] = [];
  readonly shell: boolean;

  constructor(seams: StoreSeams = REAL_SEAMS) {
    const core = new ConnectionCore(seams, () => this.preparation.maybePreInitialise());
    this.core = core;
    this.shell = core.shell;
    this.report = new ConnectionReport(core);
    this.preparation = new Preparation(core, this.report);
    this.lines = new LineChoice(core);
    this.log = new ConnectionEventLog(core);
    this.latency = new LatencyRunner({
      delays: () => core.snapshot().delays,
      update: (change) => {
        const next = change(core.snapshot().delays);
        if (next === core.snapshot().delays) return;
        core.set({ delays: next });
        writeCachedDelays(next);
      },
      setTesting: (testing) => core.set({ testing }),
      setError: (error) => core.fail(error),
      engineOf: (id) => core.snapshot().nodes.find((line) => line.id === id)?.engine ?? core.snapshot().engine,
    });
    const parts = { core, report: this.report, preparation: this.preparation, lines: this.lines };
    this.modes = new ModeSwitch({ ...parts, log: this.log });
    this.switching = new LineSwitch(parts);
    this.reconnect = new Reconnect({ core, report: this.report, lines: this.lines, latency: this.latency });
  }

  subscribe = (listener: () => void): (() => void) => this.core.subscribe(listener);

  snapshot = (): ClientState => this.core.snapshot();

  // ---- life cycle ---------------------------------------------------------------------------

  start(): void {
    if (this.started) return;
    this.started = true;
    this.teardown.push(...listenToPage(this.core));
    if (!this.shell) {
      this.core.set({ error: "请在客户端内管理配置", initialized: true });
      return;
    }
    loadCachedPolicy();
    this.teardown.push(this.core.seams.setInterval(() => void this.report.refresh(), CLIENT_POLL_MS));
    this.teardown.push(listenToBackend(this.core, this.report));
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
      this.core.set({ status, ready: true });
      await this.lines.reloadNodes();
    } catch (failure) {
      this.core.set({ error: failureText(failure) });
    } finally {
      this.core.set({ initialized: true });
    }
    // The first report now rather than a poll interval later.
    await this.report.refresh();
  }

  // ---- the operations -------------------------------------------------------------------------

  refresh = (): Promise<void> => this.report.refresh();
  reloadNodes = (): ReturnType<LineChoice["reloadNodes"]> => this.lines.reloadNodes();
  pickNode = (id: string): void => this.lines.pickNode(id);
  toggleModeConnection: ModeSwitch["toggleModeConnection"] = (mode) => this.modes.toggleModeConnection(mode);
  connectNode = (id: string): Promise<void> => this.switching.connectNode(id);
  reconnectCurrent = (applySettings = false): Promise<boolean> => this.reconnect.reconnectCurrent(applySettings);
  action = (command: "core_stop"): Promise<void> => this.reconnect.action(command);
  recoverProxy = (): Promise<void> => this.reconnect.recoverProxy();
  loadLogs = (): Promise<void> => this.log.loadLogs();

  clearFeedback = (): void => this.core.set({ message: "", error: "" });

  // Measurements belong to the account whose lines they measured: another account, or none, starts
  // without them.
  clearLatency = async (): Promise<void> => {
    if (this.latency.running) await this.latency.cancel();
    removeItem("local", STORAGE_KEYS.latency);
    this.core.set({ delays: {} });
  };

  testNodes = (ids: readonly string[]): Promise<void> => this.latency.run(ids);

  testAutomatic = (): Promise<void> => this.latency.run(automaticCandidates(this.core.snapshot().nodes).map((line) => line.id));

  cancelLatency = (): Promise<void> => this.latency.cancel();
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
