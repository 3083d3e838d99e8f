import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { PROXY_CHANGED_EVENT, PROXY_POLICY_EVENT, SYNC_INTERVAL_MS, SYNC_JITTER_MS, useProviderProxySync } from "./builtinProxy";

// The operator's proxies are synchronised in the background for the main window's life: at
// start, every 300 s plus a jitter chosen once, and on a policy change or coming online; one at a
// time, failures ignored.
describe("operator proxy synchronisation in the background", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: { resolve: () => void; reject: (text: string) => void }[];
  const syncs = () => backend.calls.filter((call) => call.command === "maintenance_proxy_sync").length;
  const settle = async (how: "ok" | "fail") => {
    await act(async () => {
      const next = answers.shift()!;
      if (how === "ok") next.resolve();
      else next.reject("代理策略同步未完成");
    });
  };

  beforeEach(() => {
    vi.useFakeTimers();
    backend = createFakeBackend();
    answers = [];
    backend.on("maintenance_proxy_sync", () => new Promise<void>((resolve, reject) => answers.push({ resolve, reject })));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.useRealTimers();
  });

  it("runs at start, on its interval, on a policy change and online, one at a time", async () => {
    const changed = vi.fn();
    window.addEventListener(PROXY_CHANGED_EVENT, changed);
    const { unmount } = renderHook(() => useProviderProxySync(() => 0.5));
    await act(async () => {});
    expect(syncs()).toBe(1);

    // While one runs, neither a policy change nor the interval starts another.
    await act(async () => {
      window.dispatchEvent(new CustomEvent(PROXY_POLICY_EVENT));
      vi.advanceTimersByTime(SYNC_INTERVAL_MS + SYNC_JITTER_MS / 2);
    });
    expect(syncs()).toBe(1);
    await settle("ok");
    expect(changed).toHaveBeenCalledTimes(1);

    // The interval is 300 s plus the jitter chosen once (half of 60 s here).
    await act(async () => vi.advanceTimersByTime(SYNC_INTERVAL_MS + SYNC_JITTER_MS / 2 - 1));
    expect(syncs()).toBe(1);
    await act(async () => vi.advanceTimersByTime(SYNC_INTERVAL_MS + SYNC_JITTER_MS / 2));
    expect(syncs()).toBe(2);
    await settle("fail");
    expect(changed).toHaveBeenCalledTimes(1);

    await act(async () => window.dispatchEvent(new Event("online")));
    expect(syncs()).toBe(3);
    await settle("ok");
    await act(async () => window.dispatchEvent(new CustomEvent(PROXY_POLICY_EVENT)));
    expect(syncs()).toBe(4);
    await settle("ok");
    expect(changed).toHaveBeenCalledTimes(3);

    // Gone with the window: nothing more runs.
    unmount();
    await act(async () => {
      window.dispatchEvent(new Event("online"));
      vi.advanceTimersByTime(2 * (SYNC_INTERVAL_MS + SYNC_JITTER_MS));
    });
    expect(syncs()).toBe(4);
    window.removeEventListener(PROXY_CHANGED_EVENT, changed);
  });
});
