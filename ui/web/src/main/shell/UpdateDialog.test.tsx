import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { PreferencesProvider } from "../../preferences/PreferencesProvider";
import { progressPercent, UPDATE_CHECK_INTERVAL_MS, useAvailableUpdate, type UpdateInfo } from "../stores/updates";
import { UpdateDialog } from "./UpdateDialog";

const offer = (extra: Partial<UpdateInfo> = {}): UpdateInfo => ({
  version: "3.0.4",
  notes: "  修复已知问题  ",
  currentVersion: "3.0.3",
  date: "2026-12-01",
  cached: false,
  automatic: true,
  downloadUrl: null,
  forceUpdate: false,
  ...extra,
});

const receipts = (backend: FakeBackend) =>
  backend.calls
    .filter((c) => c.command === "account_request" && c.args.action === "update-receipt")
    .map((c) => (c.args.payload as { stage: string }).stage);

const checks = (backend: FakeBackend) => backend.calls.filter((c) => c.command === "update_check").length;

describe("progress of a download", () => {
  it.each([
    [{ downloaded: 50, total: 200 }, 25],
    [{ downloaded: 300, total: 200 }, 100],
    [{ downloaded: 50, total: 0 }, 0],
    [{ downloaded: 50 }, 0],
    [null, 0],
  ])("%j is %d percent", (payload, percent) => {
    expect(progressPercent(payload)).toBe(percent);
  });
});

describe("the update dialog", () => {
  let backend: FakeBackend;
  let restore: () => void;
  let answer: UpdateInfo | null;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    answer = offer();
    backend.on("update_check", () => answer);
    backend.on("account_request", () => ({}));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // What the page knows of a newer version, as the sidebar reads it.
  function Available() {
    return <span data-testid="available">{useAvailableUpdate() ?? "none"}</span>;
  }
  const show = () =>
    render(
      <PreferencesProvider>
        <UpdateDialog logo="" name="岚帆" />
        <Available />
      </PreferencesProvider>,
    );
  const available = () => screen.getByTestId("available").textContent;
  const manualCheck = () => act(() => void window.dispatchEvent(new CustomEvent("corvane.check-update")));

  it("offers the release found at start, downloads it with progress and installs it", async () => {
    let finishDownload: () => void = () => undefined;
    backend.on("update_download", () => new Promise<void>((resolve) => (finishDownload = resolve)));
    backend.on("update_install", () => new Promise(() => undefined));
    show();
    expect(await screen.findByRole("heading", { name: "发现新版本 v3.0.4" })).toBeTruthy();
    expect(screen.getByTestId("update-versions").textContent).toBe("当前版本 v3.0.3");
    expect(screen.getByText("修复已知问题")).toBeTruthy();
    await waitFor(() => expect(receipts(backend)).toEqual(["offered"]));
    expect(available()).toBe("3.0.4");

    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    const bar = await screen.findByRole("progressbar", { name: "更新下载进度" });
    expect(screen.queryByRole("button", { name: "稍后再说" })).toBeNull();
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    act(() => backend.push("update-progress", { version: "3.0.4", stage: "downloading", downloaded: 3, total: 8, speed: 1, attempt: 1 }));
    await waitFor(() => expect(bar.getAttribute("aria-valuenow")).toBe("38"));
    expect(screen.getByText("38%")).toBeTruthy();

    act(() => finishDownload());
    fireEvent.click(await screen.findByRole("button", { name: "安装并重启" }));
    expect(await screen.findByText("正在安装，请稍候…")).toBeTruthy();
    expect(backend.calls.find((c) => c.command === "update_install")?.args).toEqual({ version: "3.0.4" });
    expect(backend.calls.find((c) => c.command === "update_download")?.args).toEqual({ version: "3.0.4" });
    await waitFor(() => expect(receipts(backend)).toEqual(["offered", "downloaded"]));
  });

  // The root page mounts the dialog again when its layout changes (at start, while nobody is
  // signed in, and at every sign-in and sign-out). The backend refuses a second check while one
  // runs; the dialog mounted again joins the running one, and its offer is shown.
  it("joins a check still running when it is mounted again, and shows its offer", async () => {
    let answerCheck: (info: UpdateInfo | null) => void = () => undefined;
    let running = false;
    backend.on("update_check", () => {
      if (running) return Promise.reject("更新任务正在进行");
      running = true;
      return new Promise<UpdateInfo | null>((resolve) => (answerCheck = resolve)).finally(() => (running = false));
    });
    const first = show();
    await waitFor(() => expect(checks(backend)).toBe(1));
    first.unmount();
    show();
    act(() => answerCheck(offer()));
    expect(await screen.findByRole("heading", { name: "发现新版本 v3.0.4" })).toBeTruthy();
    expect(checks(backend)).toBe(1);
    await waitFor(() => expect(receipts(backend)).toEqual(["offered"]));
  });

  it("keeps a running download through a remount", async () => {
    let finishDownload: () => void = () => undefined;
    backend.on("update_download", () => new Promise<void>((resolve) => (finishDownload = resolve)));
    const first = show();
    fireEvent.click(await screen.findByRole("button", { name: "立即更新" }));
    await screen.findByRole("progressbar", { name: "更新下载进度" });
    first.unmount();
    show();
    const bar = await screen.findByRole("progressbar", { name: "更新下载进度" });
    act(() => backend.push("update-progress", { version: "3.0.4", stage: "downloading", downloaded: 1, total: 4, speed: 1, attempt: 1 }));
    await waitFor(() => expect(bar.getAttribute("aria-valuenow")).toBe("25"));
    act(() => finishDownload());
    expect(await screen.findByRole("button", { name: "安装并重启" })).toBeTruthy();
    expect(backend.calls.filter((c) => c.command === "update_download")).toHaveLength(1);
  });

  it("sends no failed receipt for a cancelled download, and one for a failed download or install", async () => {
    let outcome = "下载已取消";
    backend.on("update_download", () => Promise.reject(outcome));
    backend.on("update_cancel", () => null);
    show();
    fireEvent.click(await screen.findByRole("button", { name: "立即更新" }));
    expect((await screen.findByRole("alert")).textContent).toBe("下载已取消");
    // The fake answers at once: one turn of the event loop lets any receipt land.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(receipts(backend)).toEqual(["offered"]);

    outcome = "更新包签名校验失败";
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("更新包签名校验失败"));
    await waitFor(() => expect(receipts(backend)).toEqual(["offered", "failed"]));
  });

  it("returns to ready with the text when the install is refused", async () => {
    answer = offer({ cached: true });
    backend.on("update_install", () => Promise.reject("更新任务正在进行"));
    show();
    expect(await screen.findByText("签名校验通过，安装时会断开连接并重启客户端。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "安装并重启" }));
    expect((await screen.findByRole("alert")).textContent).toBe("更新任务正在进行");
    expect(screen.getByRole("button", { name: "安装并重启" }).hasAttribute("disabled")).toBe(false);
    await waitFor(() => expect(receipts(backend)).toEqual(["offered", "failed"]));
  });

  it("keeps a postponed version quiet for the timed check but offers it again on a manual one", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    show();
    fireEvent.click(await screen.findByRole("button", { name: "稍后再说" }));
    expect(screen.queryByRole("heading", { name: "发现新版本 v3.0.4" })).toBeNull();
    expect(sessionStorage.getItem("corvane.update-later")).toBe("3.0.4");

    const before = checks(backend);
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));
    await waitFor(() => expect(checks(backend)).toBe(before + 1));
    expect(screen.queryByRole("heading", { name: "发现新版本 v3.0.4" })).toBeNull();

    manualCheck();
    expect(await screen.findByRole("heading", { name: "发现新版本 v3.0.4" })).toBeTruthy();
  });

  it("stores a version never to be reminded of, and forgets it when unticked", async () => {
    show();
    const box = await screen.findByRole("checkbox", { name: "不再提醒此版本的更新" });
    fireEvent.click(box);
    expect(localStorage.getItem("corvane.update-ignored")).toBe("3.0.4");
    fireEvent.click(box);
    expect(localStorage.getItem("corvane.update-ignored")).toBeNull();
    fireEvent.click(box);
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("heading", { name: "发现新版本 v3.0.4" })).toBeNull();
    expect(localStorage.getItem("corvane.update-ignored")).toBe("3.0.4");
    // Pushed checks respect it; a manual one offers it with the box ticked.
    act(() => void window.dispatchEvent(new CustomEvent("corvane.update-push")));
    await waitFor(() => expect(checks(backend)).toBe(2));
    expect(screen.queryByRole("heading", { name: "发现新版本 v3.0.4" })).toBeNull();
    manualCheck();
    expect(((await screen.findByRole("checkbox", { name: "不再提醒此版本的更新" })) as HTMLInputElement).checked).toBe(true);
  });

  it("cannot close a forced offer, and says so when the forced update was withdrawn", async () => {
    answer = offer({ forceUpdate: true });
    show();
    await screen.findByRole("heading", { name: "发现新版本 v3.0.4" });
    expect(screen.getByTestId("update-versions").textContent).toBe("强制更新 · 当前版本 v3.0.3");
    expect(screen.getByText("请在客户端内下载并安装更新后继续使用。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "稍后再说" })).toBeNull();
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    expect(screen.queryByRole("checkbox")).toBeNull();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.getByRole("heading", { name: "发现新版本 v3.0.4" })).toBeTruthy();

    answer = null;
    fireEvent.click(screen.getByRole("button", { name: "重新检查" }));
    await waitFor(() => expect(screen.getByTestId("update-status").textContent).toBe("更新已撤回，当前版本可继续使用"));
    expect(available()).toBe("none");
  });

  it("refuses a forced offer without an automatic package, and opens the download page of a manual one", async () => {
    answer = offer({ forceUpdate: true, automatic: false, downloadUrl: "https://downloads.example/setup.exe" });
    show();
    fireEvent.click(await screen.findByRole("button", { name: "前往下载" }));
    expect((await screen.findByRole("alert")).textContent).toBe("更新包不可用，请联系服务提供方");
    expect(backend.calls.some((c) => c.command === "update_open_download" || c.command === "update_download")).toBe(false);
  });

  it("opens the download page of an offer without an automatic package", async () => {
    answer = offer({ automatic: false, downloadUrl: "https://downloads.example/setup.exe" });
    backend.on("update_open_download", () => Promise.reject("无法打开下载页面"));
    show();
    expect(await screen.findByText("下载完成后，打开安装包即可更新。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "前往下载" }));
    expect((await screen.findByRole("alert")).textContent).toBe("无法打开下载页面");
    expect(backend.calls.find((c) => c.command === "update_open_download")?.args).toEqual({ version: "3.0.4" });
  });

  it.each([
    ["no release", () => null, "当前已是最新版本"],
    ["a failure", () => Promise.reject("更新服务器无响应"), "检查更新失败：更新服务器无响应"],
  ])("tells a manual check about %s, while the start-up check stays silent", async (_name, result, text) => {
    backend.on("update_check", result);
    show();
    await waitFor(() => expect(checks(backend)).toBe(1));
    expect(screen.queryByTestId("update-status")).toBeNull();
    manualCheck();
    await waitFor(() => expect(screen.getByTestId("update-status").textContent).toBe(text));
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByTestId("update-status")).toBeNull();
  });
});
