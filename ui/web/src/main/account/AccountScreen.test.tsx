import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import MainApp from "../MainApp";
import { helpArticles } from "../stores/helpCentre";
import { currentPolicy, resetPolicyStore } from "../stores/policy";
import { APPLICATION_ID, viewCacheKey } from "../model/accountRules";

interface Operator {
  config?: unknown;
  guest?: Record<string, unknown>;
  saved?: unknown;
  session?: () => unknown;
  me?: () => unknown;
  login?: (payload: Record<string, unknown>) => unknown;
  register?: (payload: Record<string, unknown>) => unknown;
  emailCode?: (payload: Record<string, unknown>) => unknown;
}

const SETTINGS = { login: true, register: true, forgot: true, name: "" };
const CONFIG = { application_id: APPLICATION_ID, settings: SETTINGS };

function operator(backend: FakeBackend, over: Operator = {}) {
  let signedIn = false;
  const answers: AccountAnswers = {
    config: () => over.config ?? CONFIG,
    guest: () => ({ is_email_verify: 1, captcha_type: "turnstile", ...over.guest }),
    "saved-login": () => over.saved ?? { remember: false },
    session: () => (over.session ? over.session() : signedIn ? { valid: true } : Promise.reject("登录已过期，请重新登录")),
    me: () => (over.me ? over.me() : signedIn ? { id: 1, email: "demo@lanfan.example" } : Promise.reject("登录已过期，请重新登录")),
    subscription: () => ({ plan: { id: 1, name: "标准版" } }),
    login: (payload) => {
      const answer = over.login ? over.login(payload) : {};
      signedIn = true;
      return answer;
    },
    register: (payload) => {
      const answer = over.register ? over.register(payload) : {};
      signedIn = true;
      return answer;
    },
    "email-code": (payload) => (over.emailCode ? over.emailCode(payload) : true),
    // The line refresh after each sign-in is tested on its own; here it finds nothing to store.
    "subscription-content": () => Promise.reject("订阅暂不可用"),
    logout: () => {
      signedIn = false;
      return true;
    },
  };
  answerAccount(backend, answers);
  backend.on("connection_state", () => ({ runtime: { running: false } }));
  backend.on("advanced_load", () => ({ routeMode: "rule" }));
}

const actions = (backend: FakeBackend, action: string) =>
  backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).map((call) => call.args.payload as Record<string, unknown>);
const commands = (backend: FakeBackend, name: string) => backend.calls.filter((call) => call.command === name);
const toasts = () => [...document.querySelectorAll(".notice-toast")].map((node) => node.textContent ?? "");
const emailField = () => document.getElementById("account-email") as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });
const signInShown = () => document.querySelector(".app")?.classList.contains("app-auth") === true;

describe("account screen", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    vi.useRealTimers();
    restore();
  });

  const start = async () => {
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(signInShown() || document.querySelector("[data-testid=toolbar]") !== null).toBe(true));
    await waitFor(() => expect(document.querySelector("fieldset")?.disabled ?? false).toBe(false));
  };

  it.each([
    [{ remember: true, email: "saved@lanfan.example" }, "saved@lanfan.example"],
    [{ remember: false, email: "saved@lanfan.example" }, ""],
  ])("fills only the e-mail from the saved login %j", async (saved, expected) => {
    operator(backend, { saved });
    await start();
    expect(signInShown()).toBe(true);
    expect(emailField().value).toBe(expected);
    expect((document.getElementById("account-password") as HTMLInputElement).value).toBe("");
    expect(screen.getByRole("checkbox", { name: "保持登录" })).toHaveProperty("checked", true);
  });

  it("hands the configuration's settings to the connection policy and its help articles to the help centre", async () => {
    resetPolicyStore();
    const article = { id: "a", category: "新手入门", title: "如何开始使用", body: "正文" };
    const settings = { ...SETTINGS, allow_tun: true, rule_source: "airport", help_articles: [article, { ...article, id: "b", disabled: true }] };
    operator(backend, { config: { application_id: APPLICATION_ID, settings } });
    await start();
    await waitFor(() => expect(currentPolicy()).toMatchObject({ allow_tun: true, rule_source: "airport" }));
    expect(helpArticles().map((item) => item.id)).toEqual(["a"]);
  });

  it("keeps the forms closed on a first start with another application's configuration, and offers to reconnect", async () => {
    operator(backend, { config: { application_id: "app_someone_else_000000000000", settings: SETTINGS } });
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(toasts()).toContain("客户端与服务配置不匹配"));
    expect(document.querySelector("fieldset")?.disabled).toBe(true);
    expect(screen.getByTestId("reconnect").textContent).toBe("重新连接服务");
  });

  it("keeps working with the configuration of an earlier run when the operator answers for another application", async () => {
    localStorage.setItem(viewCacheKey(), JSON.stringify({ config: CONFIG, guest: null, me: null, sub: null }));
    operator(backend, { config: { application_id: "app_someone_else_000000000000", settings: SETTINGS } });
    await start();
    expect(toasts()).toContain("客户端与服务配置不匹配");
    expect(document.querySelector("fieldset")?.disabled).toBe(false);
    expect(screen.queryByTestId("reconnect")).toBeNull();
  });

  it("signs in, clearing the old lines before loading, and shows the operator's warning", async () => {
    operator(backend, { login: () => ({ warning: "账号即将到期" }) });
    await start();
    type("account-email", " demo@lanfan.example ");
    type("account-password", "LanfanDemo2026");
    fireEvent.submit(emailField().form!);
    await waitFor(() => expect(signInShown()).toBe(false));
    expect(actions(backend, "login")).toEqual([{ email: "demo@lanfan.example", password: "LanfanDemo2026", remember: true }]);
    const order = backend.calls.map((call) => (call.command === "account_request" ? String(call.args.action) : call.command));
    const login = order.indexOf("login");
    expect(order.indexOf("account_routes_clear", login)).toBeLessThan(order.indexOf("me", login));
    await waitFor(() => expect(toasts()).toEqual(expect.arrayContaining(["账号即将到期", "登录成功"])));
    expect(document.querySelector(".app")?.getAttribute("data-page")).toBe("加速");
  });

  it("checks the form before asking the operator", async () => {
    operator(backend, { guest: { email_whitelist_suffix: "lanfan.example, qq.com" } });
    await start();
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    type("account-email-prefix", "new@gmail.com");
    type("account-password", "Secret-pass-1");
    type("account-confirm", "Secret-pass-2");
    fireEvent.submit(document.getElementById("account-password")!.closest("form")!);
    await waitFor(() => expect(toasts()).toContain("不支持此邮箱，请使用：lanfan.example、qq.com"));
    type("account-email-prefix", "new");
    fireEvent.submit(document.getElementById("account-password")!.closest("form")!);
    await waitFor(() => expect(toasts()).toContain("两次密码不一致"));
    // Closed, the same mistake made again is told again.
    for (const close of screen.getAllByRole("button", { name: "关闭提示" })) fireEvent.click(close);
    expect(toasts()).toEqual([]);
    fireEvent.submit(document.getElementById("account-password")!.closest("form")!);
    await waitFor(() => expect(toasts()).toContain("两次密码不一致"));
    type("account-confirm", "Secret-pass-1");
    type("account-code", "12a45");
    fireEvent.submit(document.getElementById("account-password")!.closest("form")!);
    await waitFor(() => expect(toasts()).toContain("请输入六位邮箱验证码"));
    expect(actions(backend, "register")).toEqual([]);
  });

  it("asks for the code only with a valid address, then counts down 60 seconds", async () => {
    operator(backend);
    await start();
    // The clock moves only when the test moves it, so a busy machine cannot eat into the count.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    // Half a minute passes at once; the countdown's next tick shows it, so the page renders once
    // for the jump rather than once a second.
    const later = (ms: number) =>
      act(async () => {
        vi.setSystemTime(Date.now() + ms - 1000);
        vi.advanceTimersByTime(1000);
      });
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    type("account-email", "user@localhost");
    fireEvent.click(screen.getByTestId("send-code"));
    await waitFor(() => expect(toasts()).toContain("请输入有效邮箱"));
    expect(actions(backend, "email-code")).toEqual([]);

    type("account-email", "user@lanfan.example");
    const intervals = vi.getTimerCount();
    fireEvent.click(screen.getByTestId("send-code"));
    await waitFor(() => expect(screen.getByTestId("send-code").textContent).toBe("60s 后重发"));
    // The countdown's clock starts in an effect after the render that shows 60 s; a clock moved
    // before it runs would move nothing. (Testing Library's waits poll on an interval, which is
    // fake here, so real time is waited out.)
    while (vi.getTimerCount() <= intervals) await new Promise((done) => setTimeout(done, 10));
    expect(actions(backend, "email-code")).toEqual([{ email: "user@lanfan.example", isforget: false }]);
    fireEvent.click(screen.getByTestId("send-code"));
    await later(30_000);
    expect(screen.getByTestId("send-code").textContent).toBe("30s 后重发");
    await later(29_000);
    expect(screen.getByTestId("send-code").textContent).toBe("1s 后重发");
    await later(1_000);
    expect(screen.getByTestId("send-code").textContent).toBe("发送验证码");
    expect(actions(backend, "email-code")).toHaveLength(1);
  });

  it("registers only after the captcha frame hands over a token, and needs a new one next time", async () => {
    operator(backend, {
      guest: { is_email_verify: 0, is_captcha: 1, app_url: "https://captcha.example/x", turnstile_site_key: "site" },
      register: () => Promise.reject("邮箱已在系统中存在"),
    });
    await start();
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    type("account-email", "new@lanfan.example");
    type("account-password", "Secret-pass-1");
    type("account-confirm", "Secret-pass-1");
    const form = () => document.getElementById("account-password")!.closest("form")!;
    fireEvent.submit(form());
    const frame = (await screen.findByTitle("人机验证")) as HTMLIFrameElement;
    expect(screen.getByText("验证通过后，将提交注册信息")).toBeTruthy();
    const source = new URL(frame.src);
    expect(source.origin + source.pathname).toBe("https://captcha.example/qentra-captcha.html");
    expect(source.searchParams.get("parent")).toBe(window.location.origin);
    expect(source.searchParams.get("retry")).toBe("0");
    const channel = source.searchParams.get("channel")!;
    expect(channel).toMatch(/^[0-9a-f-]{36}$/);
    expect(actions(backend, "register")).toEqual([]);

    // From the wrong origin, window or channel: nothing happens.
    const post = (data: unknown, origin = "https://captcha.example", from: unknown = frame.contentWindow) =>
      act(async () => window.dispatchEvent(new MessageEvent("message", { data, origin, source: from as Window })));
    await post({ type: "qentra-captcha", channel, token: "stolen" }, "https://evil.example");
    await post({ type: "qentra-captcha", channel, token: "stolen" }, "https://captcha.example", window);
    await post({ type: "qentra-captcha", channel: "other", token: "stolen" });
    expect(screen.getByTestId("captcha-status").textContent).toBe("正在加载人机验证…");
    await post({ type: "qentra-captcha", channel, height: 300 });
    expect(frame.style.height).toBe("300px");
    expect(screen.getByTestId("captcha-status").textContent).toBe("请按提示完成验证");

    await post({ type: "qentra-captcha", channel, token: "tok-1" });
    expect(screen.getByTestId("captcha-status").textContent).toBe("验证成功");
    await waitFor(() => expect(actions(backend, "register")).toHaveLength(1));
    expect(actions(backend, "register")[0]).toMatchObject({ email: "new@lanfan.example", turnstile_token: "tok-1" });
    await waitFor(() => expect(toasts()).toContain("邮箱已在系统中存在"));

    type("account-password", "Secret-pass-1");
    type("account-confirm", "Secret-pass-1");
    fireEvent.submit(form());
    expect(await screen.findByTitle("人机验证")).toBeTruthy();
    expect(actions(backend, "register")).toHaveLength(1);
  });

  it("signs out a revoked device from any screen with the sign-in text", async () => {
    let revoked = false;
    operator(backend, {
      session: () => ({ valid: true }),
      me: () => (revoked ? Promise.reject("设备已强制下线，请重新登录") : { id: 1, email: "demo@lanfan.example" }),
    });
    const seen = vi.fn();
    window.addEventListener("corvane.account-revoked", seen);
    try {
      await start();
      expect(signInShown()).toBe(false);
      revoked = true;
      await act(async () => window.dispatchEvent(new CustomEvent("corvane.account-refresh")));
      await waitFor(() => expect(signInShown()).toBe(true));
      await waitFor(() => expect(toasts()).toContain("设备已下线，请重新登录"));
      expect(commands(backend, "account_forget")).toHaveLength(1);
      expect(commands(backend, "core_stop")).toHaveLength(1);
      expect(seen).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener("corvane.account-revoked", seen);
    }
  });

  it("clears the lines and the latency cache when another user turns up", async () => {
    let user = { id: 1, email: "a@lanfan.example" };
    operator(backend, { session: () => ({ valid: true }), me: () => user });
    await start();
    localStorage.setItem("corvane.latency", "{}");
    const before = commands(backend, "account_routes_clear").length;
    user = { id: 2, email: "b@lanfan.example" };
    await act(async () => window.dispatchEvent(new CustomEvent("corvane.account-refresh")));
    await waitFor(() => expect(commands(backend, "account_routes_clear").length).toBe(before + 1));
    expect(localStorage.getItem("corvane.latency")).toBeNull();
  });
});
