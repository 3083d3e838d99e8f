import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { stringify } from "yaml";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import MainApp from "../MainApp";
import { APPLICATION_ID } from "../model/accountRules";

const GIB = 1_073_741_824;
// The build's operator origin, as the program has it.
const readDefaultOrigin = () => /set\(CORVANE_DEFAULT_API_ORIGIN "([^"]+)"/.exec(readFileSync(resolve(__dirname, "../../../../../CMakeLists.txt"), "utf8"))![1];
const USER = { id: 7, email: "demo@lanfan.example", balance: 12345, nickname: "", name: "" };
const SUB = { plan: { id: 1, name: "标准版" }, u: 10 * GIB, d: 15 * GIB, transfer_enable: 100 * GIB, expired_at: null };
const PROFILE_KEY = `corvane.account-view.${APPLICATION_ID}.v1.profile.7`;

const DOCUMENT = stringify({
  proxies: [
    { name: "剩余流量：75.00 GB", type: "ss", server: "127.0.0.1", port: 1, cipher: "aes-128-gcm", password: "notice" },
    { name: "香港 01", type: "http", server: "127.0.0.1", port: 8080 },
    { name: "日本 01", type: "trojan", server: "jp.lanfan.example", port: 443, password: "p" },
  ],
  "proxy-groups": [{ name: "节点选择", type: "select", proxies: ["香港 01"] }],
  rules: ["MATCH,节点选择"],
});

interface World {
  settings: Record<string, unknown>;
  content: () => unknown;
  revision: number;
  // Whether a save changes the account subscription's entries.
  saveChanges: boolean;
  running: boolean;
  profile: () => unknown;
}

function operator(backend: FakeBackend, world: World) {
  let saved = { nickname: "", avatar: "data:image/png;base64,iVBORw0KGgo=" };
  const answers: AccountAnswers = {
    config: () => ({ application_id: APPLICATION_ID, settings: world.settings }),
    guest: () => ({}),
    "saved-login": () => ({ remember: false }),
    session: () => ({ valid: true }),
    me: () => USER,
    subscription: () => SUB,
    "subscription-content": () => world.content(),
    profile: () => world.profile(),
    "profile-save": (payload) => {
      saved = { nickname: String(payload.nickname), avatar: typeof payload.avatar === "string" ? payload.avatar : saved.avatar };
      return saved;
    },
  };
  answerAccount(backend, answers);
  backend.on("advanced_load", () => ({ routeMode: "rule" }));
  backend.on("nodes_list", () => [{ id: "hk", name: "香港 01", protocol: "http", engine: "pelk" }]);
  backend.on("subscriptions_list", () => [{ id: "acc", account: true, routeRevision: world.revision }]);
  backend.on("subscription_save", () => {
    if (world.saveChanges) world.revision += 1;
    return "acc";
  });
  backend.on("connection_state", () => ({ runtime: { running: world.running, engine: "pelk" }, proxy: { active: world.running }, health: world.running ? "running" : "stopped" }));
  backend.on("node_connect", () => "pelk");
}

const calls = (backend: FakeBackend, name: string) => backend.calls.filter((call) => call.command === name).map((call) => call.args);
const actions = (backend: FakeBackend, action: string) =>
  backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).map((call) => call.args.payload as Record<string, unknown>);
const toasts = () => [...document.querySelectorAll(".notice-toast")].map((node) => node.textContent ?? "");
const text = (id: string) => screen.getByTestId(id).textContent;

describe("account overview and line refresh", () => {
  let backend: FakeBackend;
  let world: World;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    world = {
      settings: { login: true, name: "岚帆", subscription: true, refresh_minutes: 60 },
      content: () => ({ text: DOCUMENT }),
      revision: 3,
      saveChanges: false,
      running: false,
      profile: () => ({ nickname: "", avatar: "" }),
    };
  });
  afterEach(() => {
    vi.useRealTimers();
    restore();
  });

  const start = async () => {
    operator(backend, world);
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(document.querySelector("[data-testid=account-overview]")).not.toBeNull());
  };
  const manualRefresh = async () => {
    const before = calls(backend, "subscription_save").length;
    await act(async () => window.dispatchEvent(new CustomEvent("nolvi.routes-refresh")));
    await waitFor(() => expect(calls(backend, "subscription_save").length).toBe(before + 1));
  };

  it("stores the account's lines once after sign-in, without notice lines and with the operator's rules", async () => {
    await start();
    await waitFor(() => expect(calls(backend, "subscription_save")).toHaveLength(1));
    const [saved] = calls(backend, "subscription_save");
    expect(JSON.parse(JSON.stringify(saved))).toEqual({
      id: "acc",
      name: "岚帆",
      url: `${readDefaultOrigin()}/api/client/subscription/refresh`,
      nodes: [
        { name: "香港 01", protocol: "http", server: "127.0.0.1", port: 8080, parameters: {} },
        { name: "日本 01", protocol: "trojan", server: "jp.lanfan.example", port: 443, parameters: { password: "p" } },
      ],
      airportRules: { rules: ["MATCH,节点选择"], targets: ["节点选择"] },
      usage: null,
    });
    // The automatic refresh shows nothing; a later check within the interval does not run again.
    expect(toasts().some((toast) => toast.includes("已更新"))).toBe(false);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(calls(backend, "subscription_save")).toHaveLength(1);
  });

  it.each([
    ["an unchanged entry reloads the lines without reconnecting", false, 0],
    ["a changed entry reconnects the running line", true, 1],
  ])("%s", async (_, saveChanges, reconnects) => {
    world.running = true;
    await start();
    await waitFor(() => expect(calls(backend, "subscription_save")).toHaveLength(1));
    world.saveChanges = saveChanges;
    const connectsBefore = calls(backend, "node_connect").length;
    const listsBefore = calls(backend, "nodes_list").length;
    await manualRefresh();
    await waitFor(() => expect(toasts()).toContain("已更新 2 条线路"));
    const connects = calls(backend, "node_connect").slice(connectsBefore);
    expect(connects).toHaveLength(reconnects);
    if (reconnects) expect(connects[0]).toMatchObject({ id: "automatic", refreshOnly: true });
    expect(calls(backend, "nodes_list").length).toBeGreaterThan(listsBefore);
  });

  it("clears the stored lines when only notice lines come, and names the warnings", async () => {
    await start();
    await waitFor(() => expect(calls(backend, "subscription_save")).toHaveLength(1));
    world.content = () => ({ text: stringify({ proxies: [{ name: "2025-01-31 到期", type: "ss", server: "s", port: 1, cipher: "c", password: "p" }] }) });
    const clears = calls(backend, "account_routes_clear").length;
    await act(async () => window.dispatchEvent(new CustomEvent("nolvi.routes-refresh")));
    await waitFor(() => expect(toasts()).toContain("暂无可用线路"));
    expect(calls(backend, "account_routes_clear")).toHaveLength(clears + 1);
    expect(calls(backend, "subscription_save")).toHaveLength(1);

    world.content = () => ({ text: DOCUMENT, kvrWarning: "KVR 暂不可用", legacyWarning: "" });
    await manualRefresh();
    await waitFor(() => expect(toasts()).toContain("已更新 2 条线路；KVR 暂不可用"));
  });

  it("shows a refused subscription and leaves the stored lines alone", async () => {
    await start();
    await waitFor(() => expect(calls(backend, "subscription_save")).toHaveLength(1));
    world.content = () => ({ text: `vless://u@h.example:443?allowInsecure=1` });
    await act(async () => window.dispatchEvent(new CustomEvent("nolvi.routes-refresh")));
    await waitFor(() => expect(toasts()).toContain("第 1 条线路“订阅线路 1”：订阅请求跳过证书校验，请改用带可信证书的节点"));
    expect(calls(backend, "subscription_save")).toHaveLength(1);
  });

  it("runs the automatic refresh on the operator's schedule and backs off after failures", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setInterval", "clearInterval", "Date"] });
    world.settings = { ...world.settings, refresh_minutes: 1 };
    const times: number[] = [];
    world.content = () => {
      times.push(Date.now());
      // The second to fourth requests fail.
      return times.length >= 2 && times.length <= 4 ? Promise.reject("订阅服务暂不可用") : { text: DOCUMENT };
    };
    await start();
    await waitFor(() => expect(times).toHaveLength(1));
    for (let step = 0; step < 130 && times.length < 6; step += 1) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10_000);
      });
    }
    const gaps = times.slice(1).map((time, index) => (time - times[index]!) / 1000);
    // refresh_minutes 1 means every five minutes; checks run every 30 s.
    const waits = [300, 60, 120, 240, 300];
    expect(gaps).toHaveLength(waits.length);
    gaps.forEach((gap, index) => {
      expect(gap).toBeGreaterThanOrEqual(waits[index]!);
      expect(gap).toBeLessThanOrEqual(waits[index]! + 31);
    });
    // Automatic failures stay silent.
    expect(toasts()).not.toContain("订阅服务暂不可用");
  });

  it("shows plan, traffic, balance and expiry", async () => {
    await start();
    expect(text("plan-name")).toBe("标准版");
    expect(text("plan-badge")).toBe("使用中");
    expect(text("traffic-remaining")).toBe("75.00 GB / 100.00 GB");
    expect(text("traffic-used")).toBe("25.00 GB");
    expect(screen.getByRole("progressbar", { name: "套餐剩余流量比例", hidden: true }).getAttribute("aria-valuenow")).toBe("75");
    expect(text("balance")).toBe("¥123.45");
    expect(text("expiry")).toBe("长期有效");
    expect(text("account-name")).toBe("demo");
  });

  it("shows the cached profile first, then the operator's, and saves the avatar only when it changed", async () => {
    localStorage.setItem(PROFILE_KEY, JSON.stringify({ nickname: "缓存昵称", avatar: "" }));
    let answer: (value: unknown) => void = () => {};
    world.profile = () => new Promise((resolve) => (answer = resolve));
    await start();
    await waitFor(() => expect(text("account-name")).toBe("缓存昵称"));
    await act(async () => answer({ nickname: "小岚", avatar: "data:image/png;base64,iVBORw0KGgo=" }));
    await waitFor(() => expect(text("account-name")).toBe("小岚"));
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!)).toEqual({ nickname: "小岚", avatar: "data:image/png;base64,iVBORw0KGgo=" });

    fireEvent.click(screen.getByTestId("profile-edit"));
    const nickname = await screen.findByLabelText("昵称");
    fireEvent.change(nickname, { target: { value: "新昵称" } });
    fireEvent.click(screen.getByTestId("profile-save"));
    await waitFor(() => expect(toasts()).toContain("资料已保存"));
    expect(actions(backend, "profile-save")).toEqual([{ nickname: "新昵称" }]);
    expect(text("account-name")).toBe("新昵称");

    fireEvent.click(screen.getByTestId("profile-edit"));
    fireEvent.click(await screen.findByTestId("avatar-remove"));
    fireEvent.click(screen.getByTestId("profile-save"));
    await waitFor(() => expect(actions(backend, "profile-save")).toHaveLength(2));
    expect(actions(backend, "profile-save")[1]).toEqual({ nickname: "新昵称", avatar: "" });
  });

  it("refuses an avatar file that is not a small JPEG or PNG", async () => {
    await start();
    fireEvent.click(screen.getByTestId("profile-edit"));
    const picker = (await screen.findByLabelText("选择头像图片")) as HTMLInputElement;
    expect(picker.accept).toBe("image/jpeg,image/png");
    const gif = new File(["GIF89a"], "a.gif", { type: "image/gif" });
    fireEvent.change(picker, { target: { files: [gif] } });
    await waitFor(() => expect(toasts()).toContain("请选择 JPG/PNG 图片（不超过 2 MB）"));
    expect(actions(backend, "profile-save")).toEqual([]);
  });
  it("signs out without leaving the account's line news or latency results to the sign-in screen", async () => {
    await start();
    await waitFor(() => expect(calls(backend, "subscription_save")).toHaveLength(1));
    await manualRefresh();
    await waitFor(() => expect(toasts()).toContain("已更新 2 条线路"));
    localStorage.setItem("corvane.latency", JSON.stringify({ hk: { id: "hk", status: "success", delayMs: 40 } }));

    fireEvent.click(screen.getByTestId("logout"));
    await waitFor(() => expect(document.querySelector(".app-auth")).not.toBeNull());
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(toasts().filter((toast) => toast.includes("已更新"))).toEqual([]);
    expect(localStorage.getItem("corvane.latency")).toBeNull();
  });
});
