// The toolbar's refresh: on the home page it refreshes the account's lines (the line refresh
// clears the mark when it is done); elsewhere it asks the page (`requestPageRefresh`), and with
// no taker reloads the kernel log or the client once. Its failure shows as a toast.
import { useCallback, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { PAGE_EVENTS } from "../../bridge/events";
import type { Client } from "../stores/connection";
import type { KernelLog } from "../stores/kernelLog";
import { HOME, LOGS } from "../stores/navigation";
import { requestPageRefresh } from "../stores/pageRefresh";

// What the line refresh reports too (it runs before the page is known): whether the lines are
// being refreshed, and the last failure.
export function useRefreshMarks() {
  const [linesRefreshing, setLinesRefreshing] = useState(false);
  const [error, setError] = useState("");
  return { linesRefreshing, setLinesRefreshing, error, setError };
}

export function useToolbarRefresh(page: string, client: Client, kernelLog: KernelLog, marks: ReturnType<typeof useRefreshMarks>) {
  const [refreshing, setRefreshing] = useState(false);
  const { setLinesRefreshing, setError } = marks;

  const refresh = useCallback(async () => {
    if (page === HOME) {
      setLinesRefreshing(true);
      setError("");
      window.dispatchEvent(new CustomEvent(PAGE_EVENTS.routesRefresh));
      return;
    }
    if (refreshing) return;
    setError("");
    setRefreshing(true);
    try {
      const taken = await requestPageRefresh(page);
      if (!taken) await (page === LOGS ? kernelLog.load() : client.refresh());
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setRefreshing(false);
    }
  }, [page, refreshing, client, kernelLog, setLinesRefreshing, setError]);

  return { refresh, refreshing: page === HOME ? marks.linesRefreshing : refreshing };
}
