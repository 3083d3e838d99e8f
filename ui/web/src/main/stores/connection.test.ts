import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { STORAGE_KEYS } from "../../preferences/storage";
import { ConnectionStore } from "./connection";
import { deriveClient } from "./connection/client";
import { readNetworkOptions, type EngineStatus } from "./connection/state";
import { isNoticeLine, pickId, type LineSummary } from "./lines";
import { resetPolicyStore, setConnectionPolicy, type Policy } from "./policy";
import { resetServiceStatusStore } from "./serviceStatus";

const LINES: LineSummary[] = [
  { id: "a", name: "香港 01", protocol: "ss", engine: "pelk" },
  { id: "b", name: "日本 JP", protocol: "vmess", engine: "pelk" },
  { id: "c", name: "美国 03", protocol: "trojan", engine: "pelk" },
  { id: "n", name: "剩余流量：12 GB", protocol: "ss", engine: "pelk" },
];
const OPEN_POLICY: Policy = { allow_system_proxy: true, allow_tun: true, default_mode: "rule" };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// A backend whose kernel keeps the state the commands leave behind.
function kernelBackend(backend: FakeBackend) {
  const kernel = { running: false, proxy: false, guard: false, tun: false, line: "", hosted: false };
  const runtime = (): EngineStatus => ({ running: kernel.running, engine: kernel.running ? "pelk" : null, exitCode: null, tun: kernel.tun, serviceHosted: kernel.hosted });
  const proxy = () => ({ active: kernel.proxy, recovery: false, conflict: false, service: null, guardEnabled: kernel.guard });
  backend.on("desktop_status", () => ({ version: "3.0.3", platform: "linux" }));
  backend.on("core_config_load", () => "");
  backend.on("nodes_list", () => LINES);
  backend.on("connection_policy_cached", () => null);
  backend.on("client_connection_event", () => null);
  backend.on("startup_prepare_service", () => ({ state: "ready", message: "后台服务已就绪" }));
  backend.on("connection_state", () => ({ runtime: runtime(), proxy: proxy(), health: kernel.running ? "running" : "stopped" }));
  backend.on("system_proxy_status", proxy);
  backend.on("node_initialize", (args) => {
    kernel.running = true;
    kernel.line = String(args.id);
    return "pelk";
  });
  backend.on("connection_mode_set", (args) => {
    if (!kernel.running) throw "请先启动线路内核";
    if (args.mode === "systemProxy") kernel.proxy = kernel.guard = args.enabled === true;
    else kernel.tun = args.enabled === true;
    return { ...runtime(), restarted: false };
  });
  backend.on("node_connect", (args) => {
    kernel.running = true;
    kernel.line = String(args.id);
    kernel.proxy = kernel.guard = args.systemProxy === true;
    kernel.tun = args.tun === true;
    return "pelk";
  });
  backend.on("core_stop", () => {
    kernel.running = kernel.proxy = kernel.guard = kernel.tun = false;
    return null;
  });
  backend.on("core_runtime", runtime);
  backend.on("latency_cancel", () => null);
  return kernel;
}

const calls = (backend: FakeBackend, command: string) => backend.calls.filter((call) => call.command === command).map((call) => call.args);
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

describe("connection store", () => {
  let backend: FakeBackend;
  let kernel: ReturnType<typeof kernelBackend>;
  let restore: () => void;
  let store: ConnectionStore;
  let now: number;

  const makeStore = () => {
    store = new ConnectionStore({ now: () => now, setInterval: () => () => undefined });
    store.start();
    return store;
  };
  const client = () => deriveClient(store, store.snapshot());
  // Start-up done and, with a policy, the line pre-initialised.
  const started = async () => {
    makeStore();
    await expect.poll(() => store.snapshot().initialized).toBe(true);
    await settle();
  };

  beforeEach(() => {
    now = 1_000_000;
    resetPolicyStore();
    resetServiceStatusStore();
    backend = createFakeBackend();
    kernel = kernelBackend(backend);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    store?.stop();
    restore();
  });

  it("starts up: lists the lines without notice lines, selects automatic, and pre-initialises once a policy is known", async () => {
    await started();
    expect(client().nodes.map((line) => line.id)).toEqual(["a", "b", "c"]);
    expect(client().selectedId).toBe("automatic");
    expect(client().automatic).toBe(true);
    expect(client().ready).toBe(true);
    expect(calls(backend, "node_initialize")).toEqual([]);

    setConnectionPolicy(OPEN_POLICY);
    await expect.poll(() => calls(backend, "node_initialize")).toEqual([{ id: "automatic" }]);
    expect(calls(backend, "startup_prepare_service")).toEqual([{ required: false }]);
    // The pre-initialisation happens once per store.
    setConnectionPolicy({ ...OPEN_POLICY });
    await settle();
    expect(calls(backend, "node_initialize")).toHaveLength(1);
    await expect.poll(() => client().runtime.running).toBe(true);
    expect(client().connected).toBe(true);
  });

  it("pre-initialises the line even when the background service cannot be prepared", async () => {
    backend.on("startup_prepare_service", () => {
      throw "后台服务不可用";
    });
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await expect.poll(() => calls(backend, "node_initialize")).toEqual([{ id: "automatic" }]);
    await expect.poll(() => client().runtime.running).toBe(true);
    expect(client().error).toBe("");
  });

  it("turns the system proxy on and off with the power button through connection_mode_set", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await expect.poll(() => kernel.running).toBe(true);

    await store.toggleModeConnection("systemProxy");
    expect(calls(backend, "connection_mode_set")).toEqual([{ mode: "systemProxy", enabled: true }]);
    expect(client().message).toBe("系统代理已开启");
    expect(client().proxy.active).toBe(true);
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.networkOptions)!)).toEqual({ systemProxy: true, tun: false });

    await store.toggleModeConnection("systemProxy");
    expect(calls(backend, "connection_mode_set")).toEqual([
      { mode: "systemProxy", enabled: true },
      { mode: "systemProxy", enabled: false },
    ]);
    expect(client().message).toBe("系统代理已关闭");
    expect(client().busy).toBe(false);
    const events = calls(backend, "client_connection_event").map((args) => args.event);
    expect(events).toEqual(["start_click", "start_ok", "stop_click", "stop_ok"]);
    expect(client().logs).toMatch(/level=info msg="\[客户端\] 关闭完成（系统代理），耗时 0ms"$/);
  });

  it("connects anew when a mode is turned on after the settings changed under the kernel started ahead", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await expect.poll(() => client().runtime.running).toBe(true);
    window.dispatchEvent(new CustomEvent("corvane.advanced-settings"));
    await store.toggleModeConnection("systemProxy");
    expect(calls(backend, "node_connect")).toEqual([{ id: "automatic", systemProxy: true, tun: false }]);
    expect(calls(backend, "connection_mode_set")).toEqual([]);
    expect(client().message).toBe("系统代理已开启");

    // Once connected with them, the next change of mode goes through the running kernel again.
    await store.toggleModeConnection("systemProxy");
    await store.toggleModeConnection("systemProxy");
    expect(calls(backend, "node_connect")).toHaveLength(1);
    expect(calls(backend, "connection_mode_set").map((args) => args.enabled)).toEqual([false, true]);
  });

  it("connects when the kernel started ahead is not running as the power button is pressed", async () => {
    const cases: [string, () => void][] = [
      ["its start failed", () => backend.on("node_initialize", () => {
        throw "内核启动失败";
      })],
      ["it ended", () => undefined],
    ];
    for (const [, arrange] of cases) {
      store?.stop();
      backend.calls.length = 0;
      kernel = kernelBackend(backend);
      arrange();
      setConnectionPolicy(OPEN_POLICY);
      await started();
      await expect.poll(() => calls(backend, "node_initialize")).toHaveLength(1);
      kernel.running = false;
      await store.toggleModeConnection("systemProxy");
      expect(calls(backend, "node_connect")).toEqual([{ id: "automatic", systemProxy: true, tun: false }]);
      expect(client().error).toBe("");
      expect(kernel.running && kernel.proxy).toBe(true);
    }
  });

  it("ignores a second press while a toggle runs, and reports a refused mode without sending anything", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    const gate = deferred<unknown>();
    backend.on("connection_mode_set", async (args) => {
      await gate.promise;
      kernel.proxy = kernel.guard = args.enabled === true;
      return { running: true, engine: "pelk", exitCode: null };
    });
    const first = store.toggleModeConnection("systemProxy");
    await settle();
    expect(client().modeRequest).toEqual({ mode: "systemProxy", target: true });
    await store.toggleModeConnection("tun");
    await store.toggleModeConnection("systemProxy");
    gate.resolve(null);
    await first;
    expect(calls(backend, "connection_mode_set")).toHaveLength(1);

    setConnectionPolicy({ allow_system_proxy: true });
    await store.toggleModeConnection("tun");
    expect(client().error).toBe("连接暂不可用，请稍后重试");
    expect(calls(backend, "connection_mode_set")).toHaveLength(1);
  });

  it("connects the chosen line in full when it is not the pre-initialised one", async () => {
    localStorage.setItem(STORAGE_KEYS.node, "a");
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await expect.poll(() => calls(backend, "node_initialize")).toEqual([{ id: "a" }]);
    await settle();
    store.pickNode("b");
    await store.toggleModeConnection("systemProxy");
    expect(calls(backend, "node_connect")).toEqual([{ id: "b", systemProxy: true, tun: false }]);
    expect(client().message).toBe("系统代理已开启");
    expect(localStorage.getItem(STORAGE_KEYS.node)).toBe("b");
    expect(localStorage.getItem(STORAGE_KEYS.engine)).toBe("pelk");
  });

  it("ends three quick switches on the last line chosen, connecting only the first and the last", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await store.toggleModeConnection("systemProxy");
    const gates: ReturnType<typeof deferred<unknown>>[] = [];
    backend.on("node_connect", async (args) => {
      const gate = deferred<unknown>();
      gates.push(gate);
      await gate.promise;
      kernel.line = String(args.id);
      return "pelk";
    });

    const first = store.connectNode("a");
    await settle();
    expect(client().routeSwitching).toBe(true);
    void store.connectNode("b");
    void store.connectNode("c");
    gates[0]!.resolve(null);
    await expect.poll(() => gates.length).toBe(2);
    gates[1]!.resolve(null);
    await first;

    expect(calls(backend, "node_connect")).toEqual([
      { id: "a", systemProxy: true, tun: false },
      { id: "c", systemProxy: true, tun: false },
    ]);
    expect(kernel.line).toBe("c");
    expect(client().selectedId).toBe("c");
    expect(localStorage.getItem(STORAGE_KEYS.node)).toBe("c");
    expect(client().message).toBe("线路切换成功");
    expect(client().routeSwitching).toBe(false);
    expect(client().busy).toBe(false);
  });

  it("refuses a switch to a notice line or an unknown id, and while the state is unknown", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await store.connectNode("n");
    expect(client().error).toBe("请选择可用线路");
    // The same refusal again is told again; a poll that keeps failing is told once.
    const told = client().errorTold;
    await store.connectNode("n");
    expect(client().errorTold).toBe(told + 1);
    store.pickNode("n");
    expect(client().selectedId).toBe("automatic");

    backend.on("connection_state", () => {
      throw "连接状态读取失败";
    });
    await store.refresh();
    await store.refresh();
    expect(client().networkHealth).toBe("unknown");
    expect(client().error).toBe("连接状态读取失败");
    expect(client().errorTold).toBe(told + 1);
    expect(client().connected).toBe(false);
    await store.connectNode("b");
    expect(client().error).toBe("连接状态未知，请先断开");
    expect(calls(backend, "node_connect")).toEqual([]);
  });

  it("says so when the kernel stopped between two polls", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await store.refresh();
    expect(client().runtime.running).toBe(true);
    kernel.running = false;
    await store.refresh();
    expect(client().message).toBe("连接已停止，请查看日志");
  });

  it("reports a stop the user asked for in the tray as the user's, and the next unasked stop as a failure", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await store.refresh();
    // The stop is announced while the kernel still runs; a poll in between changes nothing.
    backend.push("corvane-tray-action", "stop");
    await store.refresh();
    expect(client().message).not.toBe("连接已停止，请查看日志");
    kernel.running = false;
    await store.refresh();
    expect(client().message).toBe("已断开，代理已恢复");
    kernel.running = true;
    await store.refresh();
    kernel.running = false;
    await store.refresh();
    expect(client().message).toBe("连接已停止，请查看日志");
  });

  it.each([
    { name: "asked while nothing ran", runningAtTheAsk: false, stopFailed: false },
    { name: "whose stop failed", runningAtTheAsk: true, stopFailed: true },
  ])("forgets a user's stop $name", async ({ runningAtTheAsk, stopFailed }) => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    kernel.running = runningAtTheAsk;
    await store.refresh();
    backend.push("corvane-tray-action", "stop");
    if (stopFailed) backend.push("network-recovery-error", "内核未运行");
    await store.refresh();
    kernel.running = true;
    await store.refresh();
    kernel.running = false;
    await store.refresh();
    expect(client().message).toBe("连接已停止，请查看日志");
  });

  it("takes back a poll's error once a poll succeeds, but leaves an operation's error standing", async () => {
    await started();
    let failing = true;
    backend.on("connection_state", () => {
      if (failing) throw "读取连接状态失败";
      return { runtime: { running: false, engine: null, exitCode: null }, proxy: null, health: "stopped" };
    });
    await store.refresh();
    expect(client().error).toBe("读取连接状态失败");
    failing = false;
    await store.refresh();
    expect(client().error).toBe("");

    await store.connectNode("no-such-line");
    expect(client().error).toBe("请选择可用线路");
    await store.refresh();
    expect(client().error).toBe("请选择可用线路");
  });

  it("forgets the latency results, stored and shown, when asked to", async () => {
    const fresh = { id: "a", engine: "pelk", delayMs: 80, status: "success", error: null, measurement: { metric: "pelk_mihomo_urltest_v3", measuredAtMs: now - 1_000 } };
    localStorage.setItem(STORAGE_KEYS.latency, JSON.stringify({ a: fresh }));
    await started();
    expect(client().delays.a?.delayMs).toBe(80);
    await store.clearLatency();
    expect(client().delays).toEqual({});
    expect(localStorage.getItem(STORAGE_KEYS.latency)).toBeNull();
  });

  it("disconnects through core_stop without a configuration text and reports the restored network", async () => {
    setConnectionPolicy(OPEN_POLICY);
    await started();
    await store.toggleModeConnection("systemProxy");
    await store.action("core_stop");
    expect(calls(backend, "core_stop")).toEqual([{ engine: "pelk" }]);
    expect(client().runtime.running).toBe(false);
    expect(client().networkHealth).toBe("stopped");
    expect(client().message).toBe("已断开，代理已恢复");
  });

  it("reconnects the current line with refreshOnly, and answers false when nothing runs", async () => {
    await started();
    expect(await store.reconnectCurrent()).toBe(false);
    setConnectionPolicy(OPEN_POLICY);
    await expect.poll(() => kernel.running).toBe(true);
    await settle();
    await store.toggleModeConnection("systemProxy");
    expect(await store.reconnectCurrent(true)).toBe(true);
    expect(calls(backend, "node_connect").at(-1)).toEqual({ id: "automatic", systemProxy: true, tun: false, refreshOnly: true, applySettings: true });
  });

  it.each([
    { conflict: true, command: "system_proxy_release", message: "恢复记录已清除，可重新连接" },
    { conflict: false, command: "system_proxy_set", message: "原网络设置已恢复" },
  ])("recovers the network (conflict $conflict) with $command", async ({ conflict, command, message }) => {
    await started();
    backend.on("system_proxy_status", () => ({ active: false, recovery: true, conflict, service: null }));
    backend.on("system_proxy_release", () => null);
    backend.on("system_proxy_set", () => null);
    await store.recoverProxy();
    expect(calls(backend, command)).toHaveLength(1);
    if (command === "system_proxy_set") expect(calls(backend, command)[0]).toEqual({ service: "current-user", enabled: false });
    expect(client().message).toBe(message);
  });

  it("applies the policy to the stored options while nothing runs", async () => {
    localStorage.setItem(STORAGE_KEYS.networkOptions, JSON.stringify({ systemProxy: false, tun: true }));
    backend.on("node_initialize", () => {
      throw "内核启动失败";
    });
    await started();
    expect(client().options).toEqual({ systemProxy: false, tun: true });
    setConnectionPolicy({ allow_system_proxy: true });
    await settle();
    expect(client().options).toEqual({ systemProxy: true, tun: false });
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.networkOptions)!)).toEqual({ systemProxy: true, tun: false });
  });

  it("outside the desktop shell sends nothing and asks to be used in the client", async () => {
    restore();
    restore = installBridge(createBridge(backend.transport, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }));
    makeStore();
    await settle();
    expect(client().error).toBe("请在客户端内管理配置");
    expect(client().initialized).toBe(true);
    expect(backend.calls).toEqual([]);
  });

  it("sets the error from the backend's network-recovery-error event", async () => {
    await started();
    backend.push("network-recovery-error", "恢复系统代理失败");
    expect(client().error).toBe("恢复系统代理失败");
  });
});

describe("stored values and line rules", () => {
  it.each([
    { stored: null, expected: { systemProxy: true, tun: false } },
    { stored: "{", expected: { systemProxy: true, tun: false } },
    { stored: JSON.stringify({ systemProxy: false }), expected: { systemProxy: true, tun: false } },
    { stored: JSON.stringify({ systemProxy: "no", tun: true }), expected: { systemProxy: true, tun: false } },
    { stored: JSON.stringify({ systemProxy: false, tun: true }), expected: { systemProxy: false, tun: true } },
  ])("network options $stored", ({ stored, expected }) => {
    if (stored !== null) localStorage.setItem(STORAGE_KEYS.networkOptions, stored);
    expect(readNetworkOptions()).toEqual(expected);
  });

  it.each([
    ["2025-01-01 到期", true],
    ["🇭🇰 2025/1/9", true],
    ["剩余流量：120 GB", true],
    ["套餐到期：2026-05-01", true],
    ["距离下次重置剩余：3 天", true],
    ["Remaining traffic: 10 GB", true],
    ["Expires: 2026-01-01", true],
    ["reset in 3 days", true],
    ["香港 01", false],
    ["Resetting HK", false],
    ["Expired-free line", false],
  ])("notice line %s → %s", (name, notice) => {
    expect(isNoticeLine(name)).toBe(notice);
  });

  it("picks automatic, a listed id, the first line, or nothing", () => {
    expect(pickId(null, LINES)).toBe("automatic");
    expect(pickId("b", LINES)).toBe("b");
    expect(pickId("gone", LINES)).toBe("a");
    expect(pickId("automatic", [])).toBe("");
  });
});
