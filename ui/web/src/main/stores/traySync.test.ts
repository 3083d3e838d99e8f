import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import type { Client, EngineStatus } from "./connection";
import { runTrayAction, traySnapshot, useTraySync, type TrayClient } from "./traySync";

const stopped: EngineStatus = { running: false, engine: null, exitCode: null };
const base: TrayClient = {
  networkHealth: "running",
  runtime: { running: true, engine: "pelk", exitCode: null, tun: true },
  proxy: { active: true, recovery: false, conflict: false, service: null },
  busy: false,
  policy: { allow_mode_change: true, allow_tun: true },
};
const shown = { language: "en" as const, name: "岚帆", icon: null, routeMode: "global" as const };

describe("the tray snapshot", () => {
  it.each([
    ["a running kernel with both entrances", base, { systemProxyEnabled: true, tunEnabled: true, busy: false, running: true }],
    ["an unknown network health, which claims nothing and reads as busy", { ...base, networkHealth: "unknown" as const }, { systemProxyEnabled: false, tunEnabled: false, busy: true, running: true }],
    ["a stopped kernel whose proxy record is still active", { ...base, runtime: stopped }, { systemProxyEnabled: false, tunEnabled: false, busy: false, running: false }],
    ["a busy client", { ...base, busy: true }, { busy: true }],
  ])("reads %s", (_name, client, expected) => {
    expect(traySnapshot(client, shown)).toMatchObject({ ...expected, language: "en", name: "岚帆", routeMode: "global", icon: null });
  });

  it.each([
    ["no policy yet", null, { allowRoute: false, allowSystem: false, allowTun: false }],
    ["a policy that says nothing", {}, { allowRoute: false, allowSystem: true, allowTun: false }],
    ["a policy that forbids the system proxy", { allow_system_proxy: false, allow_mode_change: true }, { allowRoute: true, allowSystem: false, allowTun: false }],
    ["a policy that allows TUN", { allow_tun: true }, { allowRoute: false, allowSystem: true, allowTun: true }],
  ])("follows the policy with %s", (_name, policy, expected) => {
    expect(traySnapshot({ ...base, policy }, shown)).toMatchObject(expected);
  });
});

describe("a tray item", () => {
  const run = async (id: string) => {
    const done: string[] = [];
    const events: string[] = [];
    const names = ["nolvi.routes-refresh", "corvane.check-update", "corvane.advanced-settings"];
    const listeners = names.map((name) => {
      const listener = () => events.push(name);
      window.addEventListener(name, listener);
      return [name, listener] as const;
    });
    try {
      await runTrayAction(id, {
        openPage: (page) => void done.push(`page ${page}`),
        toggleMode: async (mode) => void done.push(`toggle ${mode}`),
        selectRouteMode: async (mode) => void done.push(`route ${mode}`),
      });
    } finally {
      for (const [name, listener] of listeners) window.removeEventListener(name, listener);
    }
    return [...done, ...events];
  };

  it.each([
    ["dashboard", ["page 加速"]],
    ["subscriptions", ["page 线路"]],
    ["nodes", ["page 线路"]],
    ["proxy", ["page 内置代理"]],
    ["settings", ["page 设置"]],
    ["logs", ["page 活动"]],
    ["refresh-routes", ["nolvi.routes-refresh"]],
    ["update", ["corvane.check-update"]],
    ["mode:system", ["toggle systemProxy"]],
    ["mode:tun", ["toggle tun"]],
    ["route:global", ["route global", "corvane.advanced-settings"]],
    ["route:direct", ["route direct", "corvane.advanced-settings"]],
    ["quit", []],
    ["status", []],
  ])("%s does what its label says", async (id, expected) => {
    expect(await run(id)).toEqual(expected);
  });

  it("that fails to change the route mode tells no page the settings changed", async () => {
    let told = false;
    const listener = () => (told = true);
    window.addEventListener("corvane.advanced-settings", listener);
    const failing = runTrayAction("route:global", {
      openPage: () => undefined,
      toggleMode: async () => undefined,
      selectRouteMode: () => Promise.reject("当前服务商不允许修改代理模式"),
    });
    await expect(failing).rejects.toBe("当前服务商不允许修改代理模式");
    window.removeEventListener("corvane.advanced-settings", listener);
    expect(told).toBe(false);
  });
});

describe("the tray sync as the root page runs it", () => {
  let backend: FakeBackend;
  let restore: () => void;
  let synced: Record<string, unknown>[];

  beforeEach(() => {
    backend = createFakeBackend();
    synced = [];
    let saved = "rule";
    backend.on("advanced_load", () => ({ routeMode: saved }));
    backend.on("shell_sync", (args) => void synced.push(args.state as Record<string, unknown>));
    backend.on("advanced_select_route_mode", (args) => {
      saved = String(args.mode);
      return { routeMode: saved };
    });
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const client = (toggled: string[]) => ({ ...base, toggleModeConnection: async (mode: string) => void toggled.push(mode) }) as unknown as Client;

  it("sends the route mode it read, switches it from the tray and sends the tray the new one", async () => {
    const pages: string[] = [];
    const toggled: string[] = [];
    const { result } = renderHook(() => useTraySync({ client: client(toggled), language: "ru", name: "岚帆", logo: "", onPage: (page) => pages.push(page) }));
    await waitFor(() => expect(synced.at(-1)).toMatchObject({ routeMode: "rule", language: "ru", name: "岚帆" }));

    backend.push("corvane-tray-action", "route:global");
    await waitFor(() => expect(synced.at(-1)).toMatchObject({ routeMode: "global" }));
    backend.push("corvane-tray-action", "settings");
    await waitFor(() => expect(pages).toEqual(["设置"]));
    backend.push("corvane-tray-action", "mode:tun");
    await waitFor(() => expect(toggled).toEqual(["tun"]));
    expect(result.current).toBe("");
  });

  it.each([
    ["zh-CN", "岚帆加速器"],
    ["en", "Lanfan Accelerator"],
    ["ru", "Ланьфань Ускоритель"],
  ] as const)("names the product in %s as the page does", async (language, shown) => {
    renderHook(() => useTraySync({ client: client([]), language, name: "岚帆加速器", logo: "", onPage: () => undefined }));
    await waitFor(() => expect(synced.at(-1)).toMatchObject({ language, name: shown }));
  });

  it("shows a refused snapshot until the next tray action, which sends the snapshot again", async () => {
    let refuse = true;
    backend.on("shell_sync", (args) => {
      synced.push(args.state as Record<string, unknown>);
      if (refuse) throw "应用名称无效";
    });
    const { result } = renderHook(() => useTraySync({ client: client([]), language: "zh-CN", name: " ", logo: "", onPage: () => undefined }));
    await waitFor(() => expect(result.current).toBe("应用名称无效"));
    refuse = false;
    const before = synced.length;
    backend.push("corvane-tray-action", "dashboard");
    await waitFor(() => expect(synced.length).toBeGreaterThan(before));
    expect(result.current).toBe("");
  });
});
