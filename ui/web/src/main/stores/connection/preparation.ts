// Getting ready to connect: the chosen line is started ahead (once a policy is known) with
// neither system proxy nor TUN, so the power button only switches a mode on; and the background
// service is made ready before anything with TUN.
import { invoke } from "../../../bridge/bridge";
import { selectable } from "../lines";
import { modeAllowed, type ConnectionOptions } from "../policy";
import { recordServiceStatus, type ServiceStatus } from "../serviceStatus";
import type { ConnectionCore, PreInit } from "./core";
import type { ConnectionReport } from "./report";

export class Preparation {
  constructor(
    private readonly core: ConnectionCore,
    private readonly report: ConnectionReport,
  ) {}

  // Called after every change of the state: starts the line ahead once everything it needs is known.
  maybePreInitialise(): void {
    const core = this.core;
    const s = core.snapshot();
    if (!core.shell || !s.ready || !s.policy || !s.selectedId || core.preInit || s.runtime.running) return;
    if (!modeAllowed(s.policy, "systemProxy") && !modeAllowed(s.policy, "tun")) return;
    if (s.nodes.length === 0 || !selectable(s.selectedId, s.nodes)) return;
    void this.preInitialise();
  }

  preInitialise(): Promise<void> {
    const core = this.core;
    if (core.preInit) return core.preInit.task;
    const id = core.snapshot().selectedId;
    const record: PreInit = { id, pending: true, task: Promise.resolve() };
    core.preInit = record;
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
        void this.report.refresh();
      }
    })();
    return record.task;
  }

  async prepareService(options: ConnectionOptions): Promise<void> {
    if (!options.tun) return;
    recordServiceStatus(await invoke<ServiceStatus>("startup_prepare_service", { required: true }));
  }
}
