import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { BACKEND_EVENTS, dispatchPageEvent, onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { readItem, removeItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { useVisibleInterval } from "./visibility";
import { useBackendEvent } from "./backendEvent";

export const UPDATE_CHECK_INTERVAL_MS = 30 * 60 * 1000;

export const CHECKING_TEXT = "正在检查更新…";
export const UP_TO_DATE_TEXT = "当前已是最新版本";
export const CHECK_FAILED_PREFIX = "检查更新失败：";
export const PACKAGE_UNAVAILABLE_TEXT = "更新包不可用，请联系服务提供方";
export const WITHDRAWN_TEXT = "更新已撤回，当前版本可继续使用";

// The offer as update_check answers it.
export interface UpdateInfo {
  version: string;
  notes?: string | null;
  currentVersion?: string | null;
  date?: string | null;
  cached?: boolean;
  automatic?: boolean;
  downloadUrl?: string | null;
  forceUpdate?: boolean;
}

export type UpdateStage = "offer" | "downloading" | "ready" | "installing";
export type ReceiptStage = "offered" | "downloaded" | "failed";

export function withoutV(version: string): string {
  return version.replace(/^v/i, "");
}

// The share of the package received, in percent: 0 while the size is unknown.
export function progressPercent(progress: unknown): number {
  if (typeof progress !== "object" || progress === null) return 0;
  const { downloaded, total } = progress as { downloaded?: unknown; total?: unknown };
  if (typeof total !== "number" || !(total > 0) || typeof downloaded !== "number" || !(downloaded >= 0)) return 0;
  return Math.min(100, (downloaded / total) * 100);
}

function readOffer(value: unknown): UpdateInfo | null {
  if (typeof value !== "object" || value === null) return null;
  const version = (value as { version?: unknown }).version;
  return typeof version === "string" && version !== "" ? (value as UpdateInfo) : null;
}

// Whether a check's answer is put before the user: forced updates and manual checks always are;
// otherwise a version postponed this session or never to be reminded of stays quiet.
export function shouldOffer(info: UpdateInfo, manual: boolean, postponed: string | null, ignored: string | null): boolean {
  if (info.forceUpdate === true || manual) return true;
  return info.version !== postponed && info.version !== ignored;
}

// Tells the operator how far an update got; the operator's answer does not matter to the user.
export async function sendReceipt(version: string, stage: ReceiptStage): Promise<void> {
  if (!insideShell()) return;
  try {
    await invoke("account_request", { action: "device-heartbeat" });
    await invoke("account_request", { action: "update-receipt", payload: { version, stage } });
  } catch {
    // A receipt never stands in the user's way.
  }
}

export interface UpdateDialogState {
  offer: UpdateInfo | null;
  stage: UpdateStage;
  percent: number;
  error: string;
  status: string;
  checking: boolean;
  ignore: boolean;
}

const NOTHING: UpdateDialogState = { offer: null, stage: "offer", percent: 0, error: "", status: "", checking: false, ignore: false };

export interface Updates extends UpdateDialogState {
  busy: boolean;
  start(): Promise<void>;
  cancel(): Promise<void>;
  install(): Promise<void>;
  later(): void;
  recheck(): Promise<void>;
  setIgnore(ignore: boolean): void;
  clearStatus(): void;
}

// The update check, offer, download and installation of the root page. `onAvailable` hears the
// version of every answer (null for none).
export function useUpdates(onAvailable: (version: string | null) => void): Updates {
  const shell = insideShell();
  const [state, setState] = useState<UpdateDialogState>(NOTHING);
  const latest = useRef({ state, onAvailable });
  latest.current = { state, onAvailable };
  const set = useCallback((change: Partial<UpdateDialogState>) => {
    latest.current.state = { ...latest.current.state, ...change };
    setState(latest.current.state);
  }, []);
  const running = useRef(false);

  const present = useCallback(
    (offer: UpdateInfo) => {
      const ignored = readItem("local", STORAGE_KEYS.updateIgnored);
      set({ offer, status: "", error: "", checking: false, ignore: offer.version === ignored, stage: offer.cached === true ? "ready" : "offer", percent: 0 });
      void sendReceipt(offer.version, "offered");
    },
    [set],
  );

  const check = useCallback(
    async (manual: boolean) => {
      if (!shell || running.current || latest.current.state.offer) return;
      running.current = true;
      if (manual) set({ status: CHECKING_TEXT, checking: true });
      try {
        const answer = readOffer(await invoke("update_check"));
        latest.current.onAvailable(answer?.version ?? null);
        const postponed = readItem("session", STORAGE_KEYS.updateLater);
        const ignored = readItem("local", STORAGE_KEYS.updateIgnored);
        if (answer && shouldOffer(answer, manual, postponed, ignored)) present(answer);
        else if (manual) set({ status: answer ? "" : UP_TO_DATE_TEXT, checking: false });
      } catch (failure) {
        if (manual) set({ status: `${CHECK_FAILED_PREFIX}${failureText(failure)}`, checking: false });
      } finally {
        running.current = false;
      }
    },
    [shell, set, present],
  );

  useEffect(() => {
    if (!shell) return;
    void check(false);
    const stopPush = onPageEvent(PAGE_EVENTS.updatePush, () => void check(false));
    const stopManual = onPageEvent(PAGE_EVENTS.checkUpdate, () => {
      removeItem("session", STORAGE_KEYS.updateLater);
      void check(true);
    });
    return () => {
      stopPush();
      stopManual();
    };
  }, [shell, check]);
  useVisibleInterval(shell, UPDATE_CHECK_INTERVAL_MS, () => void check(false));

  useBackendEvent(shell, BACKEND_EVENTS.updateProgress, (progress) => {
    if (latest.current.state.stage === "downloading") set({ percent: progressPercent(progress) });
  });

  const start = useCallback(async () => {
    const { offer, stage } = latest.current.state;
    if (!offer || stage !== "offer") return;
    if (offer.automatic === false) {
      if (offer.forceUpdate === true) return set({ error: PACKAGE_UNAVAILABLE_TEXT });
      if (offer.downloadUrl) {
        try {
          await invoke("update_open_download", { version: offer.version });
        } catch (failure) {
          set({ error: failureText(failure) });
        }
        return;
      }
    }
    set({ error: "", percent: 0, stage: "downloading" });
    try {
      await invoke("update_download", { version: offer.version });
      set({ stage: "ready" });
      void sendReceipt(offer.version, "downloaded");
    } catch (failure) {
      const text = failureText(failure);
      if (!text.includes("取消")) void sendReceipt(offer.version, "failed");
      set({ error: text, stage: "offer" });
    }
  }, [set]);

  const cancel = useCallback(async () => {
    if (latest.current.state.stage !== "downloading") return;
    try {
      await invoke("update_cancel");
    } catch (failure) {
      set({ error: failureText(failure) });
    }
  }, [set]);

  const install = useCallback(async () => {
    const { offer, stage } = latest.current.state;
    if (!offer || stage !== "ready") return;
    set({ stage: "installing", error: "" });
    try {
      // On success the client ends while the call is still open.
      await invoke("update_install", { version: offer.version });
    } catch (failure) {
      void sendReceipt(offer.version, "failed");
      set({ error: failureText(failure), stage: "ready" });
    }
  }, [set]);

  const later = useCallback(() => {
    const { offer, ignore, stage } = latest.current.state;
    if (!offer || offer.forceUpdate === true || stage === "downloading" || stage === "installing") return;
    if (ignore) writeItem("local", STORAGE_KEYS.updateIgnored, offer.version);
    writeItem("session", STORAGE_KEYS.updateLater, offer.version);
    set({ offer: null, error: "", stage: "offer", percent: 0 });
  }, [set]);

  const recheck = useCallback(async () => {
    const { offer, stage } = latest.current.state;
    if (!offer || offer.forceUpdate !== true || stage === "downloading" || stage === "installing") return;
    try {
      const answer = readOffer(await invoke("update_check"));
      latest.current.onAvailable(answer?.version ?? null);
      if (answer) set({ offer: answer, error: "", stage: answer.cached === true ? "ready" : "offer" });
      else set({ offer: null, error: "", status: WITHDRAWN_TEXT });
    } catch (failure) {
      set({ error: failureText(failure) });
    }
  }, [set]);

  const setIgnore = useCallback(
    (ignore: boolean) => {
      const { offer } = latest.current.state;
      if (!offer || offer.forceUpdate === true) return;
      if (ignore) writeItem("local", STORAGE_KEYS.updateIgnored, offer.version);
      else if (readItem("local", STORAGE_KEYS.updateIgnored) === offer.version) removeItem("local", STORAGE_KEYS.updateIgnored);
      set({ ignore });
    },
    [set],
  );

  const clearStatus = useCallback(() => set({ status: "" }), [set]);
  const busy = state.stage === "downloading" || state.stage === "installing";
  return { ...state, busy, start, cancel, install, later, recheck, setIgnore, clearStatus };
}

// Asks the update dialog for a manual check.
export function requestManualCheck(): void {
  dispatchPageEvent(PAGE_EVENTS.checkUpdate);
}
