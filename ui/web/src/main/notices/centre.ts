// The notices centre's state: which notices this client has read, marking notices read at the
// operator, and the refresh status the hub reports.
import { useCallback, useEffect, useRef, useState } from "react";
import { PAGE_EVENTS } from "../../bridge/events";
import { readItem, writeItem } from "../../preferences/storage";
import { markNoticesRead, operatorOrigin } from "../stores/noticeCentre";
import { keptIds, readIdList, READ_KEEP } from "./rules";

export const MARK_FAILED_TEXT = "已读状态保存失败，请重试";
export const readKey = (email: string) => `corvane.read-notices.${email}`;

interface StatusDetail {
  email?: unknown;
  loading?: unknown;
  error?: unknown;
}

export function requestNoticesRefresh(): void {
  window.dispatchEvent(new CustomEvent(PAGE_EVENTS.notificationsRefresh));
}

// The hub's refresh as the centre sees it, for the signed-in account only.
export function useNoticesStatus(email: string) {
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    const take = (event: Event) => {
      const detail = (event as CustomEvent<StatusDetail>).detail;
      if (!detail || detail.email !== email) return;
      if (typeof detail.loading === "boolean") setLoading(detail.loading);
      if (typeof detail.error === "string") setError(detail.error);
    };
    window.addEventListener(PAGE_EVENTS.notificationsStatus, take);
    return () => window.removeEventListener(PAGE_EVENTS.notificationsStatus, take);
  }, [email]);
  return { loading, error };
}

export function useNoticeReading(email: string, onRead: (ids: number[]) => void) {
  const [readIds, setReadIds] = useState<ReadonlySet<number>>(() => new Set(readIdList(readItem("local", readKey(email)))));
  const [marking, setMarking] = useState(false);
  const [markError, setMarkError] = useState("");
  const pending = useRef<number[]>([]);
  const busy = useRef(false);

  useEffect(() => {
    setReadIds(new Set(readIdList(readItem("local", readKey(email)))));
    pending.current = [];
    setMarkError("");
  }, [email]);

  const mark = useCallback(
    async (ids: readonly number[]) => {
      if (ids.length === 0 || busy.current || email === "") return;
      busy.current = true;
      pending.current = [...ids];
      setMarking(true);
      setMarkError("");
      try {
        const marked = (await markNoticesRead(ids)) ?? [...ids];
        const kept = keptIds(readIdList(readItem("local", readKey(email))), marked, READ_KEEP);
        writeItem("local", readKey(email), JSON.stringify(kept));
        setReadIds(new Set(kept));
        pending.current = [];
        onRead(marked);
      } catch {
        // The operator's own text is not shown: the user can only retry.
        setMarkError(MARK_FAILED_TEXT);
      } finally {
        busy.current = false;
        setMarking(false);
      }
    },
    [email, onRead],
  );

  const retryMarking = useCallback(() => void mark(pending.current), [mark]);
  const clearMarkError = useCallback(() => setMarkError(""), []);
  return { readIds, marking, markError, pendingIds: pending, mark, retryMarking, clearMarkError };
}

// The operator API origin, whose help images a notice may show.
export function useOperatorOrigin(active: boolean): string {
  const [origin, setOrigin] = useState("");
  useEffect(() => {
    if (!active || origin !== "") return;
    let alive = true;
    operatorOrigin().then(
      (answer) => alive && typeof answer === "string" && setOrigin(answer),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [active, origin]);
  return origin;
}
