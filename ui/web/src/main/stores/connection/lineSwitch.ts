// Connecting to a chosen line, with the modes the user has on: choices made during a switch
// coalesce into one pending id, so quick choices end on the last.
import { failureText, invoke } from "../../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../../bridge/events";
import { selectable } from "../lines";
import { connectionAllowed, currentPolicy } from "../policy";
import type { ConnectionCore } from "./core";
import type { LineChoice } from "./lineChoice";
import type { Preparation } from "./preparation";
import type { ConnectionReport } from "./report";
import { describeOptions, engineOf } from "./state";

export interface LineSwitchParts {
  core: ConnectionCore;
  report: ConnectionReport;
  preparation: Preparation;
  lines: LineChoice;
}

export class LineSwitch {
  private pendingSwitch: string | null = null;

  constructor(private readonly parts: LineSwitchParts) {}

  connectNode = async (id: string): Promise<void> => {
    const { core, report, preparation, lines } = this.parts;
    if (!selectable(id, core.snapshot().nodes)) {
      core.fail("请选择可用线路");
      return;
    }
    if (core.snapshot().routeSwitching) {
      this.pendingSwitch = id;
      return;
    }
    if (core.locked) return;
    if (core.snapshot().networkHealth === "unknown") {
      core.fail("连接状态未知，请先断开");
      return;
    }
    core.tryLock();
    core.set({ routeSwitching: true, busy: true, connecting: true });
    let connectedAny = false;
    try {
      let next: string | null = id;
      while (next !== null) {
        const current: string = next;
        this.pendingSwitch = null;
        core.set({ message: "", error: "" });
        const options = core.snapshot().options;
        if (!connectionAllowed(currentPolicy(), options)) {
          core.fail("连接暂不可用，请稍后重试");
          break;
        }
        const wasRunning = core.snapshot().runtime.running;
        try {
          if (!core.snapshot().runtime.serviceHosted) await preparation.prepareService(options);
          const engine = await invoke<string>("node_connect", { id: current, systemProxy: options.systemProxy, tun: options.tun });
          connectedAny = true;
          core.settingsChanged = false;
          if (core.preInit) core.preInit.id = current;
          core.select(current);
          const name = engineOf(engine);
          core.setEngine(name);
          core.set({
            runtime: { ...core.snapshot().runtime, running: true, engine: name, tun: options.tun },
            networkHealth: "running",
            message: wasRunning ? "线路切换成功" : describeOptions(options),
          });
          core.wasRunning = true;
        } catch (failure) {
          core.fail(failureText(failure), { message: "" });
          dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
        }
        next = this.pendingSwitch;
      }
    } finally {
      this.pendingSwitch = null;
      core.set({ routeSwitching: false });
      core.unlock();
      core.set({ connecting: false, busy: false });
      void report.refresh();
      if (connectedAny) await lines.reloadNodes().catch(() => undefined);
    }
  };
}
