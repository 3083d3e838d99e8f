// Reading the backend's report of the kernel and the system proxy into the store, and the poll
// that follows it every 1.5 s. The poll never runs under the lock and drops answers that arrive
// after it was taken.
import { failureText, invoke } from "../../../bridge/bridge";
import { readItem, STORAGE_KEYS } from "../../../preferences/storage";
import { AUTOMATIC, type LineSummary } from "../lines";
import type { ConnectionCore } from "./core";
import { runtimeTun, type ConnectionStateReport, type DesktopStatus, type Effective, type EngineStatus, type SystemProxyStatus } from "./state";

export class ConnectionReport {
  private polling: Promise<void> | null = null;
  // The error the last failed poll left; the next good poll shows that it is over.
  private pollError = "";

  constructor(private readonly core: ConnectionCore) {}

  private async readReport(): Promise<ConnectionStateReport> {
    try {
      return await invoke<ConnectionStateReport>("connection_state");
    } catch (failure) {
      this.core.set({ networkHealth: "unknown" });
      throw failure;
    }
  }

  private missingProxy(): SystemProxyStatus {
    return { active: false, recovery: true, conflict: false, service: null, guardEnabled: this.core.snapshot().proxy.guardEnabled };
  }

  private applyReport(report: ConnectionStateReport, tolerateProxy: boolean): Effective {
    this.core.set({ networkHealth: report.health });
    if (!report.runtime) throw report.error || "连接状态未知，请重试或断开";
    let proxy = report.proxy;
    if (!proxy) {
      if (!tolerateProxy) throw report.proxyError || "系统代理状态待确认";
      proxy = this.missingProxy();
    }
    return this.store(report.runtime, proxy);
  }

  private store(runtime: EngineStatus, proxy: SystemProxyStatus): Effective {
    const core = this.core;
    const effective = { systemProxy: runtime.running && proxy.active, tun: runtime.running && runtimeTun(runtime) };
    core.set({ runtime, proxy });
    core.wasRunning = runtime.running;
    if (runtime.running) core.setOptions({ systemProxy: proxy.active || proxy.guardEnabled === true, tun: effective.tun });
    return { runtime, proxy, effective };
  }

  // The report read now; without `tolerateProxy` an unknown system proxy is a failure.
  async readState(tolerateProxy: boolean): Promise<Effective> {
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
  async applyAnswer(runtime: EngineStatus, tolerant: boolean): Promise<Effective> {
    const proxy = await this.readProxy(tolerant);
    this.core.set({ networkHealth: runtime.running ? "running" : "stopped" });
    return this.store(runtime, proxy);
  }

  refresh = async (): Promise<void> => {
    const core = this.core;
    if (!core.shell || core.locked || core.preInit?.pending) return;
    if (this.polling) return this.polling;
    const epoch = core.lockEpoch;
    const taken = () => core.locked || core.lockEpoch !== epoch;
    const poll = (async () => {
      try {
        const [status, report] = await Promise.all([invoke<DesktopStatus>("desktop_status"), this.readReport()]);
        if (taken()) return;
        const ranBefore = core.wasRunning;
        core.set({ status });
        const { runtime } = this.applyReport(report, true);
        if (runtime.running && readItem("local", STORAGE_KEYS.node) === AUTOMATIC) {
          const current = await invoke<LineSummary | null>("node_current").catch(() => null);
          if (!taken()) core.set({ kernelAutoNode: current ?? null });
        }
        if (ranBefore && !runtime.running)
          core.set({ message: core.userStopAsked ? "已断开，代理已恢复" : "连接已停止，请查看日志" });
        // Asked while nothing ran, the stop has nothing left to explain.
        if (!runtime.running) core.userStopAsked = false;
        if (this.pollError && core.snapshot().error === this.pollError) core.set({ error: "" });
        this.pollError = "";
      } catch (failure) {
        this.pollError = failureText(failure);
        core.set({ error: this.pollError });
      }
    })();
    this.polling = poll.finally(() => {
      this.polling = null;
    });
    return this.polling;
  };
}
