import { useEffect, useRef } from "react";

// A refresh of the current page on request: screens register a handler for their page keys;
// the root page asks, and learns whether any screen took the request.
export const PAGE_REFRESH_EVENT = "corvane.page-refresh";

export interface PageRefreshDetail {
  page: string;
  tasks: Promise<unknown>[];
}

// Resolves true when some handler took the refresh (after all its tasks finished), false when
// none did; rejects with the first task's failure.
export async function requestPageRefresh(page: string): Promise<boolean> {
  const detail: PageRefreshDetail = { page, tasks: [] };
  window.dispatchEvent(new CustomEvent<PageRefreshDetail>(PAGE_REFRESH_EVENT, { detail }));
  if (detail.tasks.length === 0) return false;
  await Promise.all(detail.tasks);
  return true;
}

export function usePageRefresh(pages: readonly string[], handler: () => Promise<unknown>): void {
  const latest = useRef(handler);
  latest.current = handler;
  const keys = pages.join("\u0000");
  useEffect(() => {
    const wanted = new Set(keys.split("\u0000"));
    const listener = (event: Event) => {
      const detail = (event as CustomEvent<PageRefreshDetail>).detail;
      if (!detail || !wanted.has(detail.page)) return;
      detail.tasks.push(latest.current());
    };
    window.addEventListener(PAGE_REFRESH_EVENT, listener);
    return () => window.removeEventListener(PAGE_REFRESH_EVENT, listener);
  }, [keys]);
}
