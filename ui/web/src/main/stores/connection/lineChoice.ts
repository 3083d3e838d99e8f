// The line list and the chosen line: the list as the backend has it (notice lines left out) and
// the choice kept in web storage, which falls back to a listed line when the stored one is gone.
import { invoke } from "../../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../../bridge/events";
import { readItem, STORAGE_KEYS } from "../../../preferences/storage";
import { AUTOMATIC, isNoticeLine, pickId, selectable, withoutNotices, type LineSummary } from "../lines";
import type { ConnectionCore } from "./core";

export class LineChoice {
  constructor(private readonly core: ConnectionCore) {}

  reloadNodes = async (): Promise<LineSummary[]> => {
    const listed = await invoke<LineSummary[]>("nodes_list");
    const nodes = withoutNotices(Array.isArray(listed) ? listed : []);
    const stored = readItem("local", STORAGE_KEYS.node);
    const selected = stored === AUTOMATIC && nodes.length > 0 ? AUTOMATIC : pickId(stored, nodes);
    this.core.set({ nodes, ...(nodes.length === 0 ? { kernelAutoNode: null } : {}) });
    this.core.select(selected);
    dispatchPageEvent(PAGE_EVENTS.subscriptionsUpdated);
    return nodes;
  };

  pickNode = (id: string): void => {
    const nodes = this.core.snapshot().nodes;
    const line = nodes.find((candidate) => candidate.id === id);
    // Notice lines never reach the list, so an id that is not listed may be one.
    if ((line && isNoticeLine(line.name)) || !selectable(id, nodes)) return;
    this.core.select(id);
  };
}
