// The power button of each mode (system proxy, TUN): turning one on starts the chosen line
// when nothing runs, and otherwise switches the mode on the running kernel; a kernel started
// ahead with stale settings connects anew.
import { failureText, invoke } from "../../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../../bridge/events";
import { selectable } from "../lines";
import { currentPolicy, modeAllowed, type ConnectionMode, type ConnectionOptions } from "../policy";
import type { ConnectionCore } from "./core";
import type { ConnectionEventLog } from "./eventLog";
import type { LineChoice } from "./lineChoice";
import type { Preparation } from "./preparation";
import type { ConnectionReport } from "./report";
import { describeOptions, engineOf, runtimeTun, type Effective, type EngineStatus } from "./state";

export interface ModeSwitchParts {
  core: ConnectionCore;
  report: ConnectionReport;
  preparation: Preparation;
  lines: LineChoice;
  log: ConnectionEventLog;
}

export class ModeSwitch {
  constructor(private readonly parts: ModeSwitchParts) {}

  private modeOn(mode: ConnectionMode): boolean {
    const { proxy, runtime } = this.parts.core.snapshot();
    return mode === "systemProxy" ? proxy.active || proxy.guardEnabled === true : runtime.running && runtimeTun(runtime);
  }

  toggleModeConnection = async (mode: ConnectionMode): Promise<void> => {
    const { core, report, lines, log } = this.parts;
    if (core.locked || core.snapshot().busy) return;
    const target = !this.modeOn(mode);
    const begun = core.seams.now();
    log.logEvent(mode, target ? "start_click" : "stop_click", null);
    core.tryLock();
    core.set({ modeRequest: { mode, target }, busy: true, message: "", error: "" });
    const tolerant = mode === "tun";
    let failed = false;
    let fullConnect = false;
    try {
      fullConnect = await this.toggle(mode, target, tolerant);
    } catch (failure) {
      failed = true;
      log.logEvent(mode, target ? "start_failed" : "stop_failed", core.seams.now() - begun);
      core.fail(failureText(failure), { message: "" });
      dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
      await report.readState(tolerant).catch(() => undefined);
    } finally {
      if (!failed) log.logEvent(mode, target ? "start_ok" : "stop_ok", core.seams.now() - begun);
      core.set({ modeRequest: null });
      core.unlock();
      core.set({ busy: false, connecting: false });
    }
    if (fullConnect) await lines.reloadNodes().catch((failure: unknown) => core.fail(failureText(failure)));
  };

  // Answers whether it made a full connect.
  private async toggle(mode: ConnectionMode, target: boolean, tolerant: boolean): Promise<boolean> {
    const { core, report, preparation } = this.parts;
    if (mode === "systemProxy" && !target) {
      const answer = await invoke<EngineStatus>("connection_mode_set", { mode: "systemProxy", enabled: false });
      await report.applyAnswer(answer, false);
      if (!core.snapshot().runtime.running) core.setOptions({ ...core.snapshot().options, systemProxy: false });
      core.set({ message: "系统代理已关闭" });
      return false;
    }
    if (target && !modeAllowed(currentPolicy(), mode)) throw "连接暂不可用，请稍后重试";
    const lines = core.snapshot().nodes;
    if (target && !core.snapshot().runtime.running && core.snapshot().selectedId) {
      if (mode === "tun") await preparation.prepareService({ systemProxy: false, tun: true });
      await preparation.preInitialise();
    }
    const done = (s: Effective) =>
      (mode === "systemProxy" ? s.effective.systemProxy : s.effective.tun) === target &&
      !(mode === "systemProxy" && s.proxy.guardEnabled !== true);
    let state = await report.readState(tolerant);
    const ranAtFirstRead = state.runtime.running;
    if (done(state)) {
      if (state.runtime.running) core.set({ message: describeOptions(state.effective) });
      return false;
    }
    if (!state.runtime.running && !selectable(core.snapshot().selectedId, lines)) throw "请选择可用线路";
    if (mode === "tun" && target && !state.runtime.serviceHosted) {
      await preparation.prepareService({ systemProxy: false, tun: true });
      state = await report.readState(true);
      if (ranAtFirstRead && !state.runtime.running) throw "连接已停止，请查看日志";
      if (done(state)) {
        if (state.runtime.running) core.set({ message: describeOptions(state.effective) });
        return false;
      }
      if (!modeAllowed(currentPolicy(), mode)) throw "连接暂不可用，请稍后重试";
    }
    const selected = core.snapshot().selectedId;
    // A kernel started ahead (pre-initialised) but carrying nothing yet still has the settings of
    // its start: after a change, turning a mode on connects anew with the saved ones.
    const idleAndStale = target && state.runtime.running && !state.effective.systemProxy && !state.effective.tun && core.settingsChanged;
    // A mode is turned on in a kernel that runs; when the one started ahead did not start (or has
    // ended), turning a mode on connects.
    const onRunningKernel = !idleAndStale && (!core.preInit || core.preInit.id === selected) && (state.runtime.running || !target);
    if ((state.runtime.running && !target) || onRunningKernel) {
      const answer = await invoke<EngineStatus>("connection_mode_set", { mode, enabled: target });
      const described = (effective: ConnectionOptions) =>
        answer.restarted ? "设置已更新，已重新连接" : describeOptions({ ...effective, [mode]: target });
      core.set({ message: described(state.effective) });
      const applied = await report.applyAnswer(answer, tolerant);
      if (!applied.runtime.running) throw "连接已停止，请查看日志";
      core.set({ message: answer.restarted ? "设置已更新，已重新连接" : describeOptions(applied.effective) });
      return false;
    }
    const options = { ...(state.runtime.running ? state.effective : { systemProxy: false, tun: false }), [mode]: true };
    core.set({ connecting: true });
    const engine = await invoke<string>("node_connect", { id: selected, systemProxy: options.systemProxy, tun: options.tun });
    core.settingsChanged = false;
    core.set({ message: describeOptions(options) });
    const after = await report.readState(tolerant);
    if (!after.runtime.running) throw "启动失败，请查看日志";
    if (core.preInit) core.preInit.id = selected;
    core.select(selected);
    core.setEngine(engineOf(engine));
    core.set({ message: describeOptions(after.effective) });
    return true;
  }
}
