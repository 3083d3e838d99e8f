import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { PAGE_EVENTS, dispatchPageEvent, onPageEvent } from "../../bridge/events";
import {
  DNS_PAGE,
  IPV6_UNFINISHED,
  MEMORY_PAGE,
  sameSettings,
  settingsToSave,
  singleDnsError,
  type AdvancedPolicy,
  type AdvancedSettings,
  type Ipv6Report,
  type LanInfo,
  type MemoryFigures,
} from "../model/advanced";
import { useToldNotice, type Notice } from "./notice";
import { usePageRefresh } from "./pageRefresh";
import { visibleInterval } from "./visibility";

// The stores behind the advanced pages. Screens read these and never the bridge.

export type { Notice } from "./notice";

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the operator's policy --------------------------------------------------------------------

export interface PolicyState {
  // False until the first read has answered.
  known: boolean;
  policy: AdvancedPolicy | null;
}

// The cached connection policy, read again whenever a screen announces a new one.
export function useAdvancedPolicy(): PolicyState {
  const [state, setState] = useState<PolicyState>({ known: false, policy: null });
  useEffect(() => {
    if (!insideShell()) return;
    let reads = 0;
    let live = true;
    const read = () => {
      const mine = ++reads;
      invoke<AdvancedPolicy | null>("connection_policy_cached")
        .then((policy) => live && mine === reads && setState({ known: true, policy }))
        .catch((error: unknown) => {
          console.error("connection policy", error);
          if (live && mine === reads) setState((was) => ({ ...was, known: true }));
        });
    };
    read();
    const stop = onPageEvent(PAGE_EVENTS.connectionPolicy, read);
    return () => {
      live = false;
      stop();
    };
  }, []);
  return state;
}

// ---- the edited settings ----------------------------------------------------------------------

export interface AdvancedSettingsStore {
  edited: AdvancedSettings | null;
  lastSaved: AdvancedSettings | null;
  loadError: Notice | null;
  saving: boolean;
  error: Notice | null;
  info: Notice | null;
  setInfo(text: string): void;
  update(patch: Partial<AdvancedSettings>): void;
  // Saves the edited settings (or the given ones); resolves whether the save succeeded.
  save(settings?: AdvancedSettings): Promise<boolean>;
  // A DNS choice: shown at once, saved and applied after a short pause, the last choice winning.
  chooseDns(next: AdvancedSettings, label: string): void;
}

export interface AdvancedSettingsOptions {
  page: string;
  policy: PolicyState;
  // Reconnects the current line with the new settings; resolves true when it reconnected.
  onApplyDns: () => Promise<boolean>;
}

export const DNS_APPLY_DELAY_MS = 160;

export function useAdvancedSettings({ page, policy, onApplyDns }: AdvancedSettingsOptions): AdvancedSettingsStore {
  const [edited, setEdited] = useState<AdvancedSettings | null>(null);
  const [lastSaved, setLastSaved] = useState<AdvancedSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useToldNotice("error");
  const [error, setError] = useToldNotice("error");
  const [info, setInfo] = useToldNotice("success");
  const savingNow = useRef(false);
  const reads = useRef(0);
  const editedNow = useRef<AdvancedSettings | null>(null);
  const savedNow = useRef<AdvancedSettings | null>(null);
  const pendingDns = useRef<AdvancedSettings | null>(null);
  // Ends when the save under way ends, however it ends.
  const running = useRef<Promise<void>>(Promise.resolve());
  const applying = useRef(false);
  const live = useRef(true);
  const applyDns = useRef(onApplyDns);
  applyDns.current = onApplyDns;

  const show = useCallback((settings: AdvancedSettings | null) => {
    editedNow.current = settings;
    setEdited(settings);
  }, []);
  const adoptSaved = useCallback((settings: AdvancedSettings) => {
    savedNow.current = settings;
    setLastSaved(settings);
  }, []);

  // Reading again (a page refresh, or a new operator policy) never takes away what the user has
  // typed and not yet saved.
  const load = useCallback(
    async (refresh: boolean) => {
      const read = ++reads.current;
      try {
        const settings = await invoke<AdvancedSettings>("advanced_load");
        if (read !== reads.current || !live.current) return;
        if (!sameSettings(editedNow.current, savedNow.current)) return;
        adoptSaved(settings);
        show(settings);
      } catch (failure) {
        // A refresh reports its failure to the page that asked for it.
        if (refresh) throw failure;
        if (read === reads.current && live.current) setLoadError(failureText(failure));
      }
    },
    [adoptSaved, show, setLoadError],
  );

  const defaultMode = policy.policy?.default_mode;
  const allowModeChange = policy.policy?.allow_mode_change;
  useEffect(() => {
    live.current = true;
    if (insideShell()) void load(false);
    return () => {
      reads.current += 1;
    };
  }, [load, defaultMode, allowModeChange]);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const policyDoh = Boolean(policy.policy?.doh_url);
  const save = useCallback(
    async (settings?: AdvancedSettings): Promise<boolean> => {
      const chosen = settings ?? editedNow.current;
      if (!chosen || (savingNow.current && !settings)) return false;
      const dnsPage = page === DNS_PAGE;
      if (dnsPage) {
        const refused = singleDnsError(chosen, policyDoh);
        if (refused) {
          setError(refused);
          return false;
        }
        // What is saved now is the latest choice: a preset still waiting to be applied is dropped.
        if (settings) pendingDns.current = null;
      }
      // Settings handed over while another save (a DNS apply with its reconnect) still runs are
      // saved after it rather than refused.
      while (savingNow.current) await running.current;
      savingNow.current = true;
      setSaving(true);
      setError("");
      if (dnsPage) show(chosen);
      else setInfo("");
      const before = savedNow.current;
      let saved = false;
      let done = () => {};
      running.current = new Promise<void>((resolve) => (done = resolve));
      try {
        const answer = await invoke<AdvancedSettings>("advanced_save", { settings: settingsToSave(chosen) });
        saved = true;
        reads.current += 1;
        adoptSaved(answer);
        const waiting = pendingDns.current !== null;
        if (!waiting) show(answer);
        if (dnsPage) {
          if (!waiting) setInfo((await applyDns.current()) ? "DNS 已应用" : "DNS 已保存，下次连接生效");
        } else {
          setInfo("已保存，重连后生效");
        }
        dispatchPageEvent(PAGE_EVENTS.advancedSettings);
        return true;
      } catch (failure) {
        const text = failureText(failure);
        if (saved) {
          setError(`DNS 已保存，重连失败：${text}`);
          dispatchPageEvent(PAGE_EVENTS.advancedSettings);
        } else {
          setError(text);
          if (dnsPage && pendingDns.current === null && before) show(before);
        }
        return false;
      } finally {
        savingNow.current = false;
        done();
        if (live.current) setSaving(false);
      }
    },
    [page, policyDoh, adoptSaved, show, setError, setInfo],
  );

  const chooseDns = useCallback(
    (next: AdvancedSettings, label: string) => {
      show(next);
      setInfo(`已选择 ${label}，正在应用…`);
      pendingDns.current = next;
      if (applying.current) return;
      applying.current = true;
      void (async () => {
        try {
          while (pendingDns.current) {
            await sleep(DNS_APPLY_DELAY_MS);
            // A save of the page's own may still run; the choice waits for it.
            while (savingNow.current) await sleep(DNS_APPLY_DELAY_MS);
            const settings = pendingDns.current;
            pendingDns.current = null;
            if (settings) await save(settings);
          }
        } finally {
          applying.current = false;
        }
      })();
    },
    [save, show, setInfo],
  );

  const update = useCallback(
    (patch: Partial<AdvancedSettings>) => {
      if (!editedNow.current) return;
      show({ ...editedNow.current, ...patch });
      setInfo("");
    },
    [show, setInfo],
  );

  usePageRefresh([page], async () => {
    if (page === MEMORY_PAGE) return;
    await load(true);
    dispatchPageEvent(PAGE_EVENTS.networkStatusRefresh);
  });

  return { edited, lastSaved, loadError, saving, error, info, setInfo, update, save, chooseDns };
}

// ---- TUN check and the service hint -------------------------------------------------------------

export function useTunCheck() {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useToldNotice("success");
  const [failure, setFailure] = useToldNotice("error");
  const check = useCallback(
    async (id: string) => {
      if (checking) return;
      setChecking(true);
      setResult("");
      setFailure("");
      try {
        const answer = await invoke<{ message?: string }>("tun_check", { id });
        setResult(answer?.message ?? "");
      } catch (error) {
        setFailure(failureText(error));
      } finally {
        setChecking(false);
      }
    },
    [checking, setResult, setFailure],
  );
  return { checking, result, failure, check };
}

// The line under the TUN pages: the background service's state as the backend last saw it.
export function useTunServiceHint(): string {
  const [hint, setHint] = useState("正在检测 TUN 服务状态…");
  useEffect(() => {
    if (!insideShell()) return;
    let live = true;
    invoke<{ message?: string }>("startup_service_status")
      .then((status) => live && status?.message && setHint(status.message))
      .catch(() => live && setHint("无法获取 TUN 服务状态，请稍后重试"));
    return () => {
      live = false;
    };
  }, []);
  return hint;
}

// ---- IPv6 check -------------------------------------------------------------------------------

export const IPV6_POLL_MS = 30_000;

export interface Ipv6Check {
  running: boolean;
  device: boolean | null;
  report: Ipv6Report | null;
  run(): Promise<void>;
}

export function useIpv6Check(setting: string | undefined): Ipv6Check {
  const [running, setRunning] = useState(false);
  const [device, setDevice] = useState<boolean | null>(null);
  const [report, setReport] = useState<Ipv6Report | null>(null);
  const inFlight = useRef<Promise<void> | null>(null);
  const live = useRef(true);

  const run = useCallback(() => {
    if (inFlight.current) return inFlight.current;
    setRunning(true);
    const task = (async () => {
      try {
        const supported = await invoke<boolean>("advanced_ipv6_device");
        if (live.current) setDevice(supported === true);
        const answer = await invoke<Ipv6Report>("advanced_ipv6_check");
        if (live.current) setReport(answer);
      } catch {
        if (!live.current) return;
        setDevice(null);
        setReport(IPV6_UNFINISHED);
      } finally {
        inFlight.current = null;
        if (live.current) setRunning(false);
      }
    })();
    inFlight.current = task;
    return task;
  }, []);

  useEffect(() => {
    live.current = true;
    if (!insideShell()) return;
    void run();
    const stop = onPageEvent(PAGE_EVENTS.networkStatusRefresh, () => void run());
    return () => {
      live.current = false;
      stop();
    };
  }, [run]);

  useEffect(() => {
    if (setting !== "on" || !insideShell()) return;
    return visibleInterval(() => void run(), IPV6_POLL_MS);
  }, [setting, run]);

  return { running, device, report, run };
}

// ---- LAN sharing ------------------------------------------------------------------------------

export const LAN_POLL_MS = 15_000;

export function useLanInfo(): { info: LanInfo | null; copy(text: string): Promise<boolean> } {
  const [info, setInfo] = useState<LanInfo | null>(null);
  useEffect(() => {
    if (!insideShell()) return;
    let live = true;
    let busy = false;
    const read = async () => {
      if (busy) return;
      busy = true;
      try {
        const answer = await invoke<LanInfo>("advanced_lan_info");
        if (live) setInfo(answer);
      } catch {
        if (live) setInfo(null);
      } finally {
        busy = false;
      }
    };
    void read();
    const stopTimer = visibleInterval(() => void read(), LAN_POLL_MS);
    const stop = onPageEvent(PAGE_EVENTS.networkStatusRefresh, () => void read());
    return () => {
      live = false;
      stopTimer();
      stop();
    };
  }, []);
  const copy = useCallback(async (text: string) => {
    try {
      await invoke("clipboard_write_text", { text });
      return true;
    } catch {
      return false;
    }
  }, []);
  return { info, copy };
}

// ---- memory -----------------------------------------------------------------------------------

export const MEMORY_POLL_MS = 2500;

export function useMemory(): { figures: MemoryFigures | null; error: Notice | null } {
  const [figures, setFigures] = useState<MemoryFigures | null>(null);
  const [error, setError] = useToldNotice("error");
  const inFlight = useRef<Promise<void> | null>(null);
  const live = useRef(true);

  const read = useCallback(() => {
    if (inFlight.current) return inFlight.current;
    const task = invoke<MemoryFigures>("advanced_memory")
      .then((answer) => {
        if (live.current) setFigures(answer);
      })
      .catch((failure: unknown) => {
        if (live.current) setError(failureText(failure));
      })
      .finally(() => {
        inFlight.current = null;
      });
    inFlight.current = task;
    return task;
  }, [setError]);

  useEffect(() => {
    live.current = true;
    if (!insideShell()) return;
    void read();
    const stopTimer = visibleInterval(() => void read(), MEMORY_POLL_MS);
    return () => {
      live.current = false;
      stopTimer();
    };
  }, [read]);

  usePageRefresh([MEMORY_PAGE], read);
  return { figures, error };
}
