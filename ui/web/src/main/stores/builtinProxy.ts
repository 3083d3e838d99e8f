import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { noticeOf, type Notice } from "./notice";
import { usePageRefresh } from "./pageRefresh";
import { editorUrl, type ProxyEditor, type ProxyEntryView, type Reachability } from "./proxyEditor";
import { documentVisible, visibleInterval } from "./visibility";

export const BUILTIN_PROXY_CHANGED_EVENT = "corvane.builtin-proxy-changed";
export const PROXY_CHANGED_EVENT = "corvane.proxy-changed";
export const PROXY_POLICY_EVENT = "corvane.proxy-policy";

export const CHECK_REUSE_MS = 10_000;
export const CHECK_ALL_INTERVAL_MS = 60_000;
export const CHECK_WORKERS = 2;
export const SYNC_INTERVAL_MS = 300_000;
export const SYNC_JITTER_MS = 60_000;

const announce = (event: string) => window.dispatchEvent(new CustomEvent(event));

// Successful checks outlive the page so that opening it again soon shows them without a new
// check; checks in flight are shared by everyone asking about the same id.
const recentChecks = new Map<string, { ms: number; at: number }>();
const checksInFlight = new Map<string, Promise<Reachability>>();

export function forgetProxyChecks(): void {
  recentChecks.clear();
  checksInFlight.clear();
}

export function checkProxy(id: string, now: () => number = Date.now): Promise<Reachability> {
  const recent = recentChecks.get(id);
  if (recent && now() - recent.at < CHECK_REUSE_MS) return Promise.resolve({ state: "ok", ms: recent.ms });
  let check = checksInFlight.get(id);
  if (!check) {
    check = invoke<number>("maintenance_proxy_ping", { id })
      .then(
        (ms): Reachability => {
          recentChecks.set(id, { ms, at: now() });
          return { state: "ok", ms };
        },
        (): Reachability => ({ state: "failed" }),
      )
      .finally(() => checksInFlight.delete(id));
    checksInFlight.set(id, check);
  }
  return check;
}

interface PreferencesView {
  builtinProxy?: unknown;
}

// The page "内置代理": the user's and the operator's upstream proxies, the switch, and each
// entry's reachability. One operation at a time; answers after the page closed are dropped.
export function useBuiltinProxyPage() {
  const [enabled, setEnabled] = useState(false);
  const [entries, setEntries] = useState<ProxyEntryView[]>([]);
  const [reach, setReach] = useState<Record<string, Reachability>>({});
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const live = useRef(true);
  const busyRef = useRef(false);
  const checkingAll = useRef(false);
  const entriesRef = useRef<ProxyEntryView[]>([]);
  const shell = insideShell();

  const show = useCallback((kind: Notice["kind"], text: string) => {
    if (live.current) setNotice(noticeOf(kind, text));
  }, []);

  const mark = useCallback((id: string, value: Reachability) => {
    if (live.current) setReach((was) => ({ ...was, [id]: value }));
  }, []);

  const checkOne = useCallback(
    async (id: string) => {
      mark(id, { state: "testing" });
      mark(id, await checkProxy(id));
    },
    [mark],
  );

  // One run at a time; a list asked for meanwhile (a saved entry, say) is checked right after.
  const pendingList = useRef<readonly ProxyEntryView[] | null>(null);
  const checkAll = useCallback(
    async (list: readonly ProxyEntryView[]) => {
      if (checkingAll.current) {
        pendingList.current = list;
        return;
      }
      checkingAll.current = true;
      try {
        for (let next: readonly ProxyEntryView[] | null = list; next && live.current; next = pendingList.current) {
          pendingList.current = null;
          const run = next;
          setReach((was) => ({ ...was, ...Object.fromEntries(run.map((e) => [e.id, { state: "testing" }])) }));
          const queue = [...run];
          const worker = async () => {
            for (let entry = queue.shift(); entry && live.current; entry = queue.shift()) mark(entry.id, await checkProxy(entry.id));
          };
          await Promise.all(Array.from({ length: CHECK_WORKERS }, worker));
        }
      } finally {
        checkingAll.current = false;
      }
    },
    [mark],
  );

  const load = useCallback(async () => {
    const [status, list] = await Promise.all([
      invoke<PreferencesView>("maintenance_status"),
      invoke<ProxyEntryView[]>("maintenance_proxy_entries"),
    ]);
    const next = Array.isArray(list) ? list : [];
    if (live.current) {
      setEnabled(status?.builtinProxy === true);
      setEntries(next);
    }
    entriesRef.current = next;
    return next;
  }, []);

  // Runs `body` as the page's one operation.
  const exclusive = useCallback(async (body: () => Promise<void>) => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    try {
      await body();
    } finally {
      busyRef.current = false;
      if (live.current) setBusy(false);
    }
    return true;
  }, []);

  const fullRefresh = useCallback(
    () =>
      exclusive(async () => {
        try {
          await invoke("maintenance_proxy_sync");
        } catch (failure) {
          show("error", failureText(failure));
        }
        try {
          const list = await load();
          void checkAll(list);
        } catch (failure) {
          show("error", failureText(failure));
        }
      }),
    [exclusive, load, checkAll, show],
  );

  useEffect(() => {
    live.current = true;
    if (!shell) return;
    void fullRefresh();
    const changed = () => void load().catch((failure: unknown) => show("error", failureText(failure)));
    window.addEventListener(PROXY_CHANGED_EVENT, changed);
    const stopTimer = visibleInterval(() => void checkAll(entriesRef.current), CHECK_ALL_INTERVAL_MS);
    return () => {
      live.current = false;
      window.removeEventListener(PROXY_CHANGED_EVENT, changed);
      stopTimer();
    };
    // The page's life, not its callbacks, decides when this runs.
  }, [shell]);

  usePageRefresh(["内置代理"], fullRefresh);

  const reloadQuietly = useCallback(() => load().catch(() => undefined), [load]);

  const choose = useCallback(
    (entry: ProxyEntryView) =>
      exclusive(async () => {
        setEntries((was) => was.map((item) => ({ ...item, selected: item.id === entry.id })));
        try {
          await invoke("maintenance_proxy_entry_select", { id: entry.id });
          await load();
          void checkOne(entry.id);
        } catch (failure) {
          show("error", failureText(failure));
          await reloadQuietly();
        }
        announce(BUILTIN_PROXY_CHANGED_EVENT);
      }),
    [exclusive, load, checkOne, show, reloadQuietly],
  );

  const toggle = useCallback(
    (next: boolean) =>
      exclusive(async () => {
        const selected = entriesRef.current.find((entry) => entry.selected);
        if (next && !selected) {
          show("error", "请先选择一条代理");
          return;
        }
        setEnabled(next);
        try {
          await invoke("maintenance_proxy_toggle", { enabled: next });
          const list = await load();
          const chosen = list.find((entry) => entry.selected);
          if (next && chosen) void checkOne(chosen.id);
        } catch (failure) {
          show("error", failureText(failure));
          await reloadQuietly();
        }
        announce(BUILTIN_PROXY_CHANGED_EVENT);
      }),
    [exclusive, load, checkOne, show, reloadQuietly],
  );

  // Saves the editor's proxy; answers whether it was saved, or the text that kept it from it.
  const save = useCallback(
    async (editor: ProxyEditor): Promise<{ saved: boolean; error: string }> => {
      const built = editorUrl(editor);
      if ("error" in built) return { saved: false, error: built.error };
      let problem = "";
      const ran = await exclusive(async () => {
        try {
          await invoke("maintenance_proxy_entry_save", {
            id: editor.id,
            name: editor.name,
            url: built.url,
            username: editor.username,
            password: editor.password,
          });
        } catch (failure) {
          problem = failureText(failure);
          announce(BUILTIN_PROXY_CHANGED_EVENT);
          return;
        }
        if (editor.id) recentChecks.delete(editor.id);
        try {
          const list = await load();
          void checkAll(list);
          show("success", "保存成功");
        } catch (failure) {
          show("error", failureText(failure));
        }
        announce(BUILTIN_PROXY_CHANGED_EVENT);
      });
      return { saved: ran && problem === "", error: problem };
    },
    [exclusive, load, checkAll, show],
  );

  const remove = useCallback(
    (entry: ProxyEntryView) =>
      exclusive(async () => {
        try {
          await invoke("maintenance_proxy_entry_remove", { id: entry.id });
          recentChecks.delete(entry.id);
          await load();
          show("success", "代理已删除");
        } catch (failure) {
          show("error", failureText(failure));
        }
        announce(BUILTIN_PROXY_CHANGED_EVENT);
      }),
    [exclusive, load, show],
  );

  return { enabled, entries, reach, busy, notice, choose, toggle, save, remove, refresh: fullRefresh };
}

export interface BuiltinProxyState {
  configured: boolean;
  enabled: boolean;
}

const UNSET: BuiltinProxyState = { configured: false, enabled: false };

// The toolbar's indicator: whether an upstream proxy is configured and switched on. Every
// trigger starts from "neither" and reads again; only the latest trigger's answer counts.
export function useBuiltinProxyState(): BuiltinProxyState {
  const [state, setState] = useState<BuiltinProxyState>(UNSET);
  const latest = useRef(0);
  const reading = useRef(false);
  const again = useRef(false);
  const live = useRef(true);
  const shell = insideShell();

  const read = useCallback(async () => {
    if (reading.current) {
      again.current = true;
      return;
    }
    reading.current = true;
    try {
      do {
        again.current = false;
        const mine = latest.current;
        try {
          const answer = await invoke<Partial<BuiltinProxyState>>("maintenance_proxy_state");
          if (live.current && mine === latest.current) {
            setState({ configured: answer?.configured === true, enabled: answer?.enabled === true });
          }
        } catch {
          // The reset state stands.
        }
      } while (again.current && live.current);
    } finally {
      reading.current = false;
    }
  }, []);

  useEffect(() => {
    live.current = true;
    if (!shell) return;
    const trigger = () => {
      latest.current += 1;
      setState(UNSET);
      void read();
    };
    const whenVisible = () => {
      if (documentVisible()) trigger();
    };
    trigger();
    window.addEventListener(BUILTIN_PROXY_CHANGED_EVENT, trigger);
    window.addEventListener(PROXY_CHANGED_EVENT, trigger);
    window.addEventListener("focus", whenVisible);
    document.addEventListener("visibilitychange", whenVisible);
    return () => {
      live.current = false;
      window.removeEventListener(BUILTIN_PROXY_CHANGED_EVENT, trigger);
      window.removeEventListener(PROXY_CHANGED_EVENT, trigger);
      window.removeEventListener("focus", whenVisible);
      document.removeEventListener("visibilitychange", whenVisible);
    };
  }, [shell, read]);

  return state;
}

// Keeps the operator's proxies current for the life of the main window: at start, every five
// minutes plus a random part chosen once, and when the policy or the network comes back.
export function useProviderProxySync(random: () => number = Math.random): void {
  const shell = insideShell();
  useEffect(() => {
    if (!shell) return;
    let running = false;
    let live = true;
    const sync = () => {
      if (running) return;
      running = true;
      invoke("maintenance_proxy_sync")
        .then(() => {
          if (live) announce(PROXY_CHANGED_EVENT);
        })
        .catch(() => undefined)
        .finally(() => {
          running = false;
        });
    };
    sync();
    const stopTimer = visibleInterval(sync, SYNC_INTERVAL_MS + Math.floor(random() * SYNC_JITTER_MS));
    window.addEventListener(PROXY_POLICY_EVENT, sync);
    window.addEventListener("online", sync);
    return () => {
      live = false;
      stopTimer();
      window.removeEventListener(PROXY_POLICY_EVENT, sync);
      window.removeEventListener("online", sync);
    };
  }, [shell, random]);
}

export function ProviderProxySync(): null {
  useProviderProxySync();
  return null;
}
