import { useEffect, useRef, useState } from "react";
import { insideShell, invoke } from "../../bridge/bridge";
import { onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { visibleInterval } from "./visibility";

export interface SubscriptionSummary {
  id: string;
  name: string;
  updatedAt: number;
  count: number;
  account: boolean;
}

// When the account's lines were last fetched: the newest account subscription that has lines.
export function linesRefreshedAt(subscriptions: readonly SubscriptionSummary[]): number | null {
  let newest: number | null = null;
  for (const subscription of subscriptions) {
    const at = subscription.updatedAt;
    if (subscription.account !== true || !(subscription.count > 0) || !Number.isFinite(at) || at <= 0) continue;
    if (newest === null || at > newest) newest = at;
  }
  return newest;
}

// Read at mount and after every line reload; only the latest read counts, and a failed one
// keeps what was known.
export function useLinesRefreshTime(): number | null {
  const [at, setAt] = useState<number | null>(null);
  const reads = useRef(0);
  useEffect(() => {
    if (!insideShell()) return;
    const read = () => {
      const mine = ++reads.current;
      invoke<SubscriptionSummary[]>("subscriptions_list")
        .then((list) => {
          if (mine === reads.current) setAt(linesRefreshedAt(Array.isArray(list) ? list : []));
        })
        .catch(() => undefined);
    };
    read();
    const stop = onPageEvent(PAGE_EVENTS.subscriptionsUpdated, read);
    return () => {
      stop();
      reads.current += 1;
    };
  }, []);
  return at;
}

// "Now" for relative times: every minute and whenever the window gains focus.
export function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => setNow(Date.now());
    const stopTimer = visibleInterval(tick, 60_000);
    window.addEventListener("focus", tick);
    return () => {
      stopTimer();
      window.removeEventListener("focus", tick);
    };
  }, []);
  return now;
}
