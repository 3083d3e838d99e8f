// The connection as the screens read it: the store's state with the members derived from it
// (the shown line, the automatic choice and its delay) and the store's operations.
import type { Delays, LatencyResult } from "../latency";
import { AUTOMATIC, AUTOMATIC_NAME, automaticCandidates, type LineSummary } from "../lines";
import type { ConnectionMode } from "../policy";
import { DEFAULT_ENGINE, type ClientState } from "./state";

export interface ClientActions {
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

export interface Client extends ClientState, ClientActions {
  selectedNode: LineSummary | null;
  displayNode: LineSummary | null;
  automatic: boolean;
  autoNode: LineSummary | null;
  autoDelay: LatencyResult | null;
  connected: boolean;
  config: Record<string, string>;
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
export function deriveClient(store: ClientActions, state: ClientState): Client {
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
