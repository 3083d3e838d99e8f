// Reconnecting the running line (after the lines or the settings changed), disconnecting, and
// giving the user's system proxy settings back when a restore is pending or another program
// holds them.
import { failureText, invoke } from "../../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../../bridge/events";
import { readItem, STORAGE_KEYS } from "../../../preferences/storage";
import type { LatencyRunner } from "../latency";
import { AUTOMATIC, pickId } from "../lines";
import type { ConnectionCore } from "./core";
import type { LineChoice } from "./lineChoice";
import type { ConnectionReport } from "./report";
import { engineOf, runtimeTun, type EngineStatus, type SystemProxyStatus } from "./state";

export interface ReconnectParts {
  core: ConnectionCore;
  report: ConnectionReport;
  lines: LineChoice;
  latency: LatencyRunner;
}

export class Reconnect {
  constructor(private readonly parts: ReconnectParts) {}

  reconnectCurrent = async (applySettings = false): Promise<boolean> => {
    const { core, report, lines: choice } = this.parts;
    await core.waitLock();
    core.set({ busy: true, message: "", error: "" });
    try {
      const lines = await choice.reloadNodes();
      const state = await report.readState(false);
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
      const after = await report.readState(false);
      if (!after.runtime.running) throw "重连失败，请查看日志";
      core.select(id);
      core.setEngine(engineOf(engine));
      await choice.reloadNodes();
      return true;
    } catch (failure) {
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
      await report.readState(false).catch(() => undefined);
      throw failureText(failure);
    } finally {
      core.set({ busy: false });
      core.unlock();
    }
  };

  action = async (command: "core_stop"): Promise<void> => {
    const { core, latency } = this.parts;
    if (command !== "core_stop" || !core.tryLock()) return;
    core.set({ busy: true, message: "", error: "" });
    try {
      if (latency.running) await latency.cancel();
      await invoke("core_stop", { engine: core.snapshot().engine });
      const runtime = await invoke<EngineStatus>("core_runtime");
      core.wasRunning = runtime.running;
      core.set({ runtime, networkHealth: runtime.running ? "running" : "stopped", message: "已断开，代理已恢复" });
    } catch (failure) {
      core.fail(failureText(failure));
    } finally {
      core.unlock();
      core.set({ busy: false });
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
    }
  };

  recoverProxy = async (): Promise<void> => {
    const { core, report } = this.parts;
    if (!core.tryLock()) return;
    core.set({ busy: true, message: "", error: "" });
    try {
      const status = await invoke<SystemProxyStatus>("system_proxy_status");
      if (status.conflict) {
        await invoke("system_proxy_release");
        core.set({ message: "恢复记录已清除，可重新连接" });
      } else {
        await invoke("system_proxy_set", { service: "current-user", enabled: false });
        core.set({ message: "原网络设置已恢复" });
      }
    } catch (failure) {
      core.fail(failureText(failure));
    } finally {
      core.unlock();
      core.set({ busy: false });
      void report.refresh();
    }
  };
}
