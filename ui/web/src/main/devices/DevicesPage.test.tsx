import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import { DevicesPage } from "./DevicesPage";

const actions = (backend: FakeBackend, action: string) =>
  backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).map((call) => call.args.payload as Record<string, unknown>);
const toasts = () => [...document.querySelectorAll(".notice-toast")].map((toast) => toast.textContent ?? "");
const rows = () => [...document.querySelectorAll<HTMLElement>(".device-compact-row")];
const many = (count: number, from = 1000) =>
  Array.from({ length: count }, (_, index) => ({ id: from - index, name: `设备 ${from - index}`, platform: "linux", online: true, login_at: 1_760_000_000, country: "JP" }));

describe("signed-in devices page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: AccountAnswers;
  let devices: Record<string, unknown>[];

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    devices = [
      { id: 3, name: "MacBook Air", platform: " Darwin ", online: true, login_at: 1_760_000_000, country: "HK", current: true },
      { id: 2, name: "", platform: "android", login_at: 1_760_000_000, country: "ZZ" },
      { id: 1, name: "旧电脑", platform: "windows", online: false },
    ];
    answers = {
      devices: () => devices,
      "device-revoke": (payload) => {
        devices = devices.filter((device) => device.id !== payload.id);
        return true;
      },
    };
    answerAccount(backend, answers);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });

  afterEach(() => restore());

  const start = () => render(<App mode="main" main={<DevicesPage />} />);

  it("shows each device's platform, state, sign-in time and region", async () => {
    start();
    await waitFor(() => expect(rows()).toHaveLength(3));
    const [mac, phone, old] = rows() as [HTMLElement, HTMLElement, HTMLElement];
    expect(within(mac).getByRole("img", { name: "macOS" })).toBeTruthy();
    expect(within(mac).getByText("在线").classList.contains("is-online")).toBe(true);
    expect(mac.textContent).toContain("香港");
    expect(mac.textContent).toMatch(/登录时间：\S+/);
    expect(within(phone).getByText("未知设备")).toBeTruthy();
    expect(within(phone).getByText("状态未知")).toBeTruthy();
    expect(phone.textContent).toContain("未知地区");
    expect(within(old).getByText("离线").classList.contains("is-online")).toBe(false);
    expect(old.textContent).toContain("登录时间：—");
    // The operator names the device this client is: the user sees which row signs them out.
    expect(within(mac).getByText("本机")).toBeTruthy();
    expect(mac.getAttribute("aria-current")).toBe("true");
    expect(rows().filter((row) => row.textContent?.includes("本机"))).toEqual([mac]);
  });

  it("signs a device out only after the user confirms, then lists the rest", async () => {
    start();
    await waitFor(() => expect(rows()).toHaveLength(3));
    fireEvent.click(within(rows()[0]!).getByRole("button", { name: "撤销登录" }));
    expect(await screen.findByText("撤销此设备的登录？该设备需要重新登录。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByText("撤销此设备的登录？该设备需要重新登录。")).toBeNull());
    expect(actions(backend, "device-revoke")).toEqual([]);

    fireEvent.click(within(rows()[0]!).getByRole("button", { name: "撤销登录" }));
    fireEvent.click(await screen.findByTestId("confirm-revoke"));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(actions(backend, "device-revoke")).toEqual([{ id: 3 }]);
    expect(actions(backend, "devices")).toEqual([{}, {}]);
  });

  it("keeps the list and shows the operator's text when a sign-out fails", async () => {
    answers["device-revoke"] = () => {
      throw "设备不存在";
    };
    start();
    await waitFor(() => expect(rows()).toHaveLength(3));
    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "撤销登录" }));
    fireEvent.click(await screen.findByTestId("confirm-revoke"));
    await waitFor(() => expect(toasts()).toContain("设备不存在"));
    expect(rows()).toHaveLength(3);
  });

  it.each([
    [50, true],
    [49, false],
  ])("with %i devices offers the next page: %s", async (count, offered) => {
    devices = many(count);
    answers.devices = (payload) => (payload.before === undefined ? devices : many(2, Number(payload.before) - 1));
    start();
    await waitFor(() => expect(rows()).toHaveLength(count));
    const next = screen.queryByRole("button", { name: "下一页" });
    expect(next !== null).toBe(offered);
    if (!next) return;
    fireEvent.click(next);
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(actions(backend, "devices").at(-1)).toEqual({ before: 951 });
  });

  it("says there is no device when the account has none", async () => {
    devices = [];
    start();
    expect(await screen.findByText("暂无设备")).toBeTruthy();
  });
});
