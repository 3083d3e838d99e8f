// Calls the compiler must refuse: each line under @ts-expect-error is an error today, and the
// type check fails once one of them compiles. Never called; it exists for `tsc --noEmit`.
import { invoke } from "./bridge";

export function refusedCalls(): void {
  // @ts-expect-error a command the backend's table does not have
  void invoke("node_connnect", { id: "n1" });
  // @ts-expect-error a required argument left out
  void invoke("node_latency");
  // @ts-expect-error a required argument missing from the arguments given
  void invoke("connection_set", { systemProxy: true });
  // @ts-expect-error an argument of the wrong type
  void invoke("connection_set", { systemProxy: "yes", tun: false });
  // @ts-expect-error an engine the backend does not know
  void invoke("core_logs", { engine: "clash" });
  // @ts-expect-error an argument the command does not take
  void invoke("node_latency", { id: "n1", force: true });
  // @ts-expect-error arguments for a command that takes none
  void invoke("core_runtime", { engine: "pelk" });

  // Accepted: optional arguments left out or sent as null, and the page's own extra members.
  void invoke("latency_batch_begin");
  void invoke("connection_rules_state", { nodeId: null });
  void invoke("core_stop", { engine: "pelk", config: "" });
  void invoke("shell.window.start_dragging");
}
