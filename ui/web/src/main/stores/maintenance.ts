import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../../bridge/bridge";
import { clearAccountViewCaches } from "../../preferences/storage";
import { noticeOf, type Notice } from "./notice";

export type MaintenanceAction = "dns" | "cache";

export const SUPPORT_CACHE_CLEAR_EVENT = "corvane.support-cache-clear";
export const CACHE_CLEAR_FAILED_TEXT = "缓存清理失败，登录和设置未变";
export const SUPPORT_CACHE_TEXT = "客服缓存已清理，聊天记录将重新加载";

// The text shown after the caches were cleared: what the front end removed itself (or the
// backend's answer when it removed nothing), then the support chat's part.
export function cacheClearedText(backendText: string, removed: number): string {
  const head = removed > 0 ? `已清理 ${removed} 项缓存，账号和设置已保留` : backendText;
  return `${head}；${SUPPORT_CACHE_TEXT}`;
}

// The maintenance actions: one at a time, each answering with an information or an error.
export function useMaintenanceActions() {
  const [running, setRunning] = useState<MaintenanceAction | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const busy = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = useCallback(async (action: MaintenanceAction) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(action);
    setNotice(null);
    let next: Notice;
    try {
      const text = await invoke<string>("maintenance_run", { action });
      if (action === "cache") {
        let removed: number;
        try {
          removed = clearAccountViewCaches();
        } catch {
          removed = -1;
        }
        if (removed < 0) {
          next = noticeOf("error", CACHE_CLEAR_FAILED_TEXT);
        } else {
          window.dispatchEvent(new CustomEvent(SUPPORT_CACHE_CLEAR_EVENT));
          next = noticeOf("success", cacheClearedText(String(text), removed));
        }
      } else {
        next = noticeOf("success", String(text));
      }
    } catch (failure) {
      next = noticeOf("error", failureText(failure));
    }
    busy.current = false;
    if (!live.current) return;
    setRunning(null);
    setNotice(next);
  }, []);

  return { running, notice, run };
}
