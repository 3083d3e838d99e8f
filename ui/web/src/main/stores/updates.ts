import { useEffect, useSyncExternalStore } from "react";
import { failureText, insideShell, invoke, listen } from "../../bridge/bridge";
import { BACKEND_EVENTS, dispatchPageEvent, onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { readItem, removeItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { visibleInterval } from "./visibility";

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
  // The version the last check answered, offered or not (postponed, ignored): the sidebar keeps
  // reminding of it. Null when the last answer was none.
  available: string | null;
}

const NOTHING: UpdateDialogState = {
  offer: null,
  stage: "offer",
  percent: 0,
  error: "",
  status: "",
  checking: false,
  ignore: false,
  available: null,
};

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

// The update check, offer, download and installation of the main window, once for the page: the
// root page may mount the dialog more than once (its layout changes at start and at every sign-in
// and sign-out), and each mount sees the same offer and download, and a check still running is
// joined rather than sent again (the backend would refuse the second while the first runs).
class UpdateStore {
  private state: UpdateDialogState = NOTHING;
  private readonly subscribers = new Set<() => void>();
  private running: Promise<void> | null = null;
  private started = false;
  private mounted = 0;
  private stopListening: (() => void) | null = null;
  // Answers of a store that was reset (tests) are dropped.
  private generation = 0;

  subscribe = (listener: () => void) => {
    this.subscribers.add(listener);
    return () => {
      this.subscribers.delete(listener);
    };
  };

  read = (): UpdateDialogState => this.state;

  private set(change: Partial<UpdateDialogState>) {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.subscribers]) listener();
  }

  // A dialog mounts: the first one ever starts the check at start; while any is mounted the store
  // follows the schedule, the page's requests and the download's progress.
  mount(): () => void {
    this.mounted += 1;
    if (this.mounted === 1) this.stopListening = this.follow();
    if (!this.started) {
      this.started = true;
      void this.check(false);
    }
    let left = false;
    return () => {
      if (left) return;
      left = true;
      this.mounted -= 1;
      if (this.mounted === 0) {
        this.stopListening?.();
        this.stopListening = null;
      }
    };
  }

  private follow(): () => void {
    if (!insideShell()) return () => undefined;
    const stopPush = onPageEvent(PAGE_EVENTS.updatePush, () => void this.check(false));
    const stopManual = onPageEvent(PAGE_EVENTS.checkUpdate, () => {
      removeItem("session", STORAGE_KEYS.updateLater);
      void this.check(true);
    });
    const stopInterval = visibleInterval(() => void this.check(false), UPDATE_CHECK_INTERVAL_MS);
    let live = true;
    let unlisten: (() => void) | null = null;
    void listen(BACKEND_EVENTS.updateProgress, (progress) => {
      if (this.state.stage === "downloading") this.set({ percent: progressPercent(progress) });
    }).then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
    return () => {
      live = false;
      unlisten?.();
      stopPush();
      stopManual();
      stopInterval();
    };
  }

  private present(offer: UpdateInfo) {
    const ignored = readItem("local", STORAGE_KEYS.updateIgnored);
    this.set({ offer, status: "", error: "", checking: false, ignore: offer.version === ignored, stage: offer.cached === true ? "ready" : "offer", percent: 0 });
    void sendReceipt(offer.version, "offered");
  }

  check(manual: boolean): Promise<void> {
    if (!insideShell() || this.state.offer) return Promise.resolve();
    if (this.running) return this.running;
    const generation = this.generation;
    if (manual) this.set({ status: CHECKING_TEXT, checking: true });
    const run = (async () => {
      try {
        const answer = readOffer(await invoke("update_check"));
        if (generation !== this.generation) return;
        this.set({ available: answer?.version ?? null });
        const postponed = readItem("session", STORAGE_KEYS.updateLater);
        const ignored = readItem("local", STORAGE_KEYS.updateIgnored);
        if (answer && shouldOffer(answer, manual, postponed, ignored)) this.present(answer);
        else if (manual) this.set({ status: answer ? "" : UP_TO_DATE_TEXT, checking: false });
      } catch (failure) {
        if (generation !== this.generation) return;
        if (manual) this.set({ status: `${CHECK_FAILED_PREFIX}${failureText(failure)}`, checking: false });
      } finally {
        if (generation === this.generation) this.running = null;
      }
    })();
    this.running = run;
    return run;
  }

  start = async () => {
    const { offer, stage } = this.state;
    if (!offer || stage !== "offer") return;
    if (offer.automatic === false) {
      if (offer.forceUpdate === true) return this.set({ error: PACKAGE_UNAVAILABLE_TEXT });
      if (offer.downloadUrl) {
        try {
          await invoke("update_open_download", { version: offer.version });
        } catch (failure) {
          this.set({ error: failureText(failure) });
        }
        return;
      }
    }
    this.set({ error: "", percent: 0, stage: "downloading" });
    try {
      await invoke("update_download", { version: offer.version });
      this.set({ stage: "ready" });
      void sendReceipt(offer.version, "downloaded");
    } catch (failure) {
      const text = failureText(failure);
      if (!text.includes("取消")) void sendReceipt(offer.version, "failed");
      this.set({ error: text, stage: "offer" });
    }
  };

  cancel = async () => {
    if (this.state.stage !== "downloading") return;
    try {
      await invoke("update_cancel");
    } catch (failure) {
      this.set({ error: failureText(failure) });
    }
  };

  install = async () => {
    const { offer, stage } = this.state;
    if (!offer || stage !== "ready") return;
    this.set({ stage: "installing", error: "" });
    try {
      // On success the client ends while the call is still open.
      await invoke("update_install", { version: offer.version });
    } catch (failure) {
      void sendReceipt(offer.version, "failed");
      this.set({ error: failureText(failure), stage: "ready" });
    }
  };

  later = () => {
    const { offer, ignore, stage } = this.state;
    if (!offer || offer.forceUpdate === true || stage === "downloading" || stage === "installing") return;
    if (ignore) writeItem("local", STORAGE_KEYS.updateIgnored, offer.version);
    writeItem("session", STORAGE_KEYS.updateLater, offer.version);
    this.set({ offer: null, error: "", stage: "offer", percent: 0 });
  };

  recheck = async () => {
    const { offer, stage } = this.state;
    if (!offer || offer.forceUpdate !== true || stage === "downloading" || stage === "installing") return;
    try {
      const answer = readOffer(await invoke("update_check"));
      this.set({ available: answer?.version ?? null });
      if (answer) this.set({ offer: answer, error: "", stage: answer.cached === true ? "ready" : "offer" });
      else this.set({ offer: null, error: "", status: WITHDRAWN_TEXT });
    } catch (failure) {
      this.set({ error: failureText(failure) });
    }
  };

  setIgnore = (ignore: boolean) => {
    const { offer } = this.state;
    if (!offer || offer.forceUpdate === true) return;
    if (ignore) writeItem("local", STORAGE_KEYS.updateIgnored, offer.version);
    else if (readItem("local", STORAGE_KEYS.updateIgnored) === offer.version) removeItem("local", STORAGE_KEYS.updateIgnored);
    this.set({ ignore });
  };

  clearStatus = () => this.set({ status: "" });

  reset() {
    this.generation += 1;
    this.stopListening?.();
    this.stopListening = null;
    this.running = null;
    this.started = false;
    this.mounted = 0;
    this.state = NOTHING;
    for (const listener of [...this.subscribers]) listener();
  }
}

const store = new UpdateStore();

// The update dialog's state and actions; the component that uses it keeps the store following
// the schedule and the page's requests while it is mounted.
export function useUpdates(): Updates {
  const state = useSyncExternalStore(store.subscribe, store.read);
  useEffect(() => store.mount(), []);
  const busy = state.stage === "downloading" || state.stage === "installing";
  return {
    ...state,
    busy,
    start: store.start,
    cancel: store.cancel,
    install: store.install,
    later: store.later,
    recheck: store.recheck,
    setIgnore: store.setIgnore,
    clearStatus: store.clearStatus,
  };
}

// The version of an update the last check found, offered or not; null when there is none.
export function useAvailableUpdate(): string | null {
  return useSyncExternalStore(store.subscribe, () => store.read().available);
}

// Asks the update dialog for a manual check.
export function requestManualCheck(): void {
  dispatchPageEvent(PAGE_EVENTS.checkUpdate);
}

// ---- for tests ----------------------------------------------------------------------------------

// Forgets the page's update state, as a fresh page starts with; answers still under way are dropped.
export function resetUpdates(): void {
  store.reset();
}
