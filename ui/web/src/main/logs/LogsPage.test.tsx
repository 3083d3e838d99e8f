import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { answerAsSignedIn } from "../testing/signedIn";
import { App } from "../../start/App";
import MainApp from "../MainApp";
import type { LevelFilter } from "./entries";
import { LogsPage } from "./LogsPage";

const KERNEL_LOG = [
  'time="2026-12-14T10:00:01Z" level=info msg="[TCP] 10.0.0.2:5000 --> a.example:443 match Match using CORVANE[line-hk]"',
  'time="2026-12-14T10:00:02Z" level=warn msg="mihomo dns slow\\nretrying"',
  "panic: runtime error: index out of range [3] with length 3",
  "goroutine 9 [running]:",
  "pelk/tunnel.handle(0xc000)",
  'time="2026-12-14T10:00:04Z" level=debug msg="RESTful API unix listening at: /tmp/ctl.sock"',
  'time="2026-12-14T10:00:05Z" level=error msg="dial failed using GLOBAL[line-jp]"',
].join("\n");

const rows = () => screen.queryAllByTestId("log-entry");
const messages = () => rows().map((row) => row.querySelector(".log-message, summary")?.textContent);

function Harness({ logs, nodes = [] }: { logs: string; nodes?: { id: string; name: string }[] }) {
  const [search, setSearch] = useState("");
  const [level, setLevel] = useState<LevelFilter>("all");
  const [paused, setPaused] = useState(false);
  return (
    <LogsPage
      applicationName="岚帆加速器"
      nodes={nodes}
      logs={logs}
      paused={paused}
      onPause={setPaused}
      onRefresh={() => {}}
      search={search}
      onSearch={setSearch}
      level={level}
      onLevel={setLevel}
    />
  );
}

describe("logs page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    backend.on("desktop_status", () => ({ version: "3.0.3", platform: "linux" }));
    backend.on("connection_state", () => ({ runtime: { running: false }, proxy: { active: false, recovery: false, conflict: false, service: null }, health: "stopped" }));
    backend.on("connection_policy_cached", () => null);
    backend.on("advanced_load", () => ({ routeMode: "rule" }));
    backend.on("shell_sync", () => null);
    backend.on("update_check", () => null);
    backend.on("core_config_load", () => "");
    backend.on("subscriptions_list", () => []);
    backend.on("startup_service_status", () => ({ state: "ready" }));
    answerAsSignedIn(backend);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const logReads = () => backend.calls.filter((call) => call.command === "core_logs");

  // The root page's wiring: full renders of the main window are slow on a busy machine, so these
  // tests get a longer limit than the small ones below.
  it("reads the kernel log every second while shown, pauses, and keeps its filters across pages", { timeout: 40_000 }, async () => {
    let text = KERNEL_LOG;
    backend.on("core_logs", () => text);
    backend.on("nodes_list", () => [{ id: "line-hk", name: "香港 01", protocol: "vless", engine: "pelk" }]);
    render(<App mode="main" main={<MainApp />} />);
    expect(logReads()).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    fireEvent.click(await screen.findByRole("button", { name: "核心日志" }));
    expect(screen.getByTestId("page-title").textContent).toBe("日志");

    // The client's line list names the lines; an unknown id stays as it is.
    await waitFor(() => expect(messages()[3]).toBe("[TCP] 10.0.0.2:5000 --> a.example:443 match Match using 香港 01"));
    expect(messages()[0]).toBe("dial failed using line-jp");
    expect(logReads()[0]!.args).toEqual({ engine: "pelk" });

    text = `${KERNEL_LOG}\n[2026-12-14 10:00:09] INFO new line`;
    await waitFor(() => expect(rows()).toHaveLength(5));

    fireEvent.keyDown(screen.getByRole("button", { name: "日志级别" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "警告" }));
    await waitFor(() => expect(messages()).toEqual(["pelk dns slow\nretrying"]));

    fireEvent.click(screen.getByRole("button", { name: "暂停刷新" }));
    expect(screen.getByRole("button", { name: "继续刷新" })).toBeTruthy();
    // A read already on its way may still land; after it, none while paused.
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    const whilePaused = logReads().length;
    await act(() => new Promise((resolve) => setTimeout(resolve, 1500)));
    expect(logReads()).toHaveLength(whilePaused);

    // The page's own button reads once even while paused.
    fireEvent.click(screen.getByRole("button", { name: "刷新日志" }));
    await waitFor(() => expect(logReads()).toHaveLength(whilePaused + 1));

    // Leaving and coming back keeps the level filter and the pause.
    fireEvent.click(screen.getByRole("button", { name: "后退" }));
    fireEvent.click(screen.getByRole("button", { name: "前进" }));
    expect(screen.getByTestId("log-level").getAttribute("data-level")).toBe("warning");
    expect(screen.getByRole("button", { name: "继续刷新" })).toBeTruthy();
  });

  it("lists newest first, expands a panic block, and filters by search and level", async () => {
    render(<App mode="main" main={<Harness logs={KERNEL_LOG} />} />);
    // The controller announcement is hidden; kernel names are the product's.
    expect(messages()).toEqual([
      "dial failed using line-jp",
      "panic: runtime error: index out of range [3] with length 3",
      "pelk dns slow\nretrying",
      "[TCP] 10.0.0.2:5000 --> a.example:443 match Match using line-hk",
    ]);
    expect(rows()[2]!.getAttribute("data-level")).toBe("warning");
    const block = rows()[1]!.querySelector("details")!;
    expect(block.open).toBe(false);
    fireEvent.click(within(rows()[1]!).getByText(/^panic:/));
    await waitFor(() => expect(block.open).toBe(true));
    expect(within(rows()[1]!).getByTestId("log-details").textContent).toBe("goroutine 9 [running]:\npelk/tunnel.handle(0xc000)");

    const search = screen.getByRole("searchbox", { name: "搜索日志" });
    fireEvent.change(search, { target: { value: "GOROUTINE" } });
    expect(messages()).toEqual(["panic: runtime error: index out of range [3] with length 3"]);
    fireEvent.change(search, { target: { value: "nothing like this" } });
    expect(screen.getByTestId("logs-empty").textContent).toBe("没有匹配日志");
    fireEvent.change(search, { target: { value: "" } });

    fireEvent.keyDown(screen.getByRole("button", { name: "日志级别" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "错误" }));
    await waitFor(() => expect(rows().map((row) => row.getAttribute("data-level"))).toEqual(["error", "error"]));
  });

  it("shows a failed read as an error, and the empty states", { timeout: 40_000 }, async () => {
    let fail = true;
    backend.on("core_logs", () => {
      if (fail) throw "读取当前内核日志未完成";
      return "";
    });
    // The only failure on the page is the log's: the line list answers.
    backend.on("nodes_list", () => []);
    render(<App mode="main" main={<MainApp />} />);
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    fireEvent.click(await screen.findByRole("button", { name: "核心日志" }));
    expect((await screen.findByRole("alert")).textContent).toBe("读取当前内核日志未完成");
    fail = false;
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByTestId("logs-empty").textContent).toBe("暂无运行日志");
    expect(screen.getByRole("button", { name: "一键复制" })).toHaveProperty("disabled", true);
  });

  it("names lines from the line list and copies the shown entries through the clipboard command", async () => {
    backend.on("clipboard_write_text", () => null);
    render(
      <App
        mode="main"
        main={<Harness logs={KERNEL_LOG} nodes={[{ id: "line-hk", name: "香港 01" }, { id: "line-jp", name: "日本 02" }]} />}
      />,
    );
    expect(messages()[0]).toBe("dial failed using 日本 02");
    expect(messages()[3]).toContain("using 香港 01");
    fireEvent.keyDown(screen.getByRole("button", { name: "日志级别" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "错误" }));
    fireEvent.click(screen.getByRole("button", { name: "一键复制" }));
    await waitFor(() => expect(backend.calls.some((call) => call.command === "clipboard_write_text")).toBe(true));
    const copied = String(backend.calls.find((call) => call.command === "clipboard_write_text")!.args.text);
    expect(copied).toBe(
      [
        "2026-12-14T10:00:05Z [ERROR] dial failed using 日本 02",
        "— [ERROR] panic: runtime error: index out of range [3] with length 3",
        "goroutine 9 [running]:",
        "pelk/tunnel.handle(0xc000)",
      ].join("\n"),
    );
    expect((await screen.findByRole("status")).textContent).toBe("已复制");
  });

  it("reports a failed copy, each time it fails", async () => {
    backend.on("clipboard_write_text", () => {
      throw "clipboard unavailable";
    });
    render(<App mode="main" main={<Harness logs={KERNEL_LOG} />} />);
    fireEvent.click(screen.getByRole("button", { name: "一键复制" }));
    expect((await screen.findByRole("alert")).textContent).toBe("复制失败，请重试");
    fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    fireEvent.click(screen.getByRole("button", { name: "一键复制" }));
    expect((await screen.findByRole("alert")).textContent).toBe("复制失败，请重试");
  });
});
