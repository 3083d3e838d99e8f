// The notices centre's requests: marking notices read with the operator, and the operator API
// origin whose help images a notice may show.
import { invoke } from "../../bridge/bridge";

// The ids the operator marked read, or null when its answer names none.
export async function markNoticesRead(ids: readonly number[]): Promise<number[] | null> {
  const answer = await invoke<{ ids?: unknown } | null>("account_request", { action: "notification-read", payload: { ids } });
  return Array.isArray(answer?.ids) ? answer.ids.filter((id): id is number => typeof id === "number") : null;
}

export function operatorOrigin(): Promise<string> {
  return invoke<string>("account_gateway");
}
