import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { windowToasts } from "../../toast/toastStore";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import { InviteScreen } from "./InvitePage";

const actions = (backend: FakeBackend, action: string) =>
  backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).map((call) => call.args.payload as Record<string, unknown>);
const clipboard = (backend: FakeBackend) => backend.calls.filter((call) => call.command === "clipboard_write_text").map((call) => call.args.text);
const toasts = () => [...document.querySelectorAll(".notice-toast")].map((toast) => toast.textContent ?? "");

describe("invitations page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: AccountAnswers;
  let codes: string[];
  let available: number;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    codes = [];
    available = 4500;
    answers = {
      invite: () => ({ codes: codes.map((code) => ({ code })), stat: [2, 9000, 300, 10, available] }),
      "invite-details": (payload) => ({
        data: [{ id: Number(payload.current), trade_no: `T${String(payload.current)}`, created_at: 1_760_000_000, get_amount: 150 }],
        total: 45,
      }),
      config: () => ({ business_origin: "https://portal.example/join///" }),
      "invite-create": () => {
        codes.push("NEW 1");
        return true;
      },
      "commission-transfer": (payload) => {
        available -= Number(payload.transfer_amount);
        return true;
      },
    };
    answerAccount(backend, answers);
    backend.on("clipboard_write_text", () => null);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });

  afterEach(() => restore());

  const start = () => render(<App mode="main" main={<InviteScreen shown />} />);

  it("creates a code and copies its link in one press when the user has none", async () => {
    start();
    await waitFor(() => expect(screen.getByText("暂无邀请码，可点击生成。")).toBeTruthy());
    fireEvent.click(screen.getByTestId("invite-now"));
    await waitFor(() => expect(clipboard(backend)).toEqual(["https://portal.example/join/#/register?code=NEW%201"]));
    expect(actions(backend, "invite-create")).toHaveLength(1);
    await waitFor(() => expect(toasts()).toContain("邀请链接已复制"));
    expect(within(screen.getByTestId("invite-codes")).getByText("NEW 1")).toBeTruthy();
  });

  it("copies a row's own code, and says so again on every press", async () => {
    codes = ["FIRST", "SECOND"];
    start();
    const row = (await screen.findByText("SECOND")).closest("li")!;
    const shown = vi.spyOn(windowToasts, "add");
    const copiedToasts = () => shown.mock.calls.filter(([content]) => content === "邀请链接已复制").length;
    fireEvent.click(within(row).getByRole("button", { name: "复制邀请链接" }));
    await waitFor(() => expect(clipboard(backend)).toEqual(["https://portal.example/join/#/register?code=SECOND"]));
    await waitFor(() => expect(copiedToasts()).toBe(1));
    fireEvent.click(within(row).getByRole("button", { name: "复制邀请链接" }));
    await waitFor(() => expect(clipboard(backend)).toHaveLength(2));
    await waitFor(() => expect(copiedToasts()).toBe(2));
  });

  it.each([
    ["an operator address that is not http", () => (answers.config = () => ({ business_origin: "ftp://portal.example/" })), "邀请地址加载失败，请重试"],
    ["a failing shell clipboard", () => backend.on("clipboard_write_text", () => { throw "no clipboard"; }), "复制失败，请重试"],
  ])("refuses to copy with %s", async (_name, arrange, message) => {
    codes = ["ONE"];
    arrange();
    start();
    await screen.findByText("ONE");
    fireEvent.click(screen.getByTestId("invite-now"));
    await waitFor(() => expect(toasts()).toContain(message));
    expect(toasts()).not.toContain("邀请链接已复制");
  });

  it("reports a refused code creation and keeps the figures shown", async () => {
    answers["invite-create"] = () => false;
    start();
    await waitFor(() => expect(screen.getByTestId("commission-available").textContent).toBe("¥45.00"));
    fireEvent.click(screen.getByTestId("generate-code"));
    await waitFor(() => expect(toasts()).toContain("生成邀请码失败，请重试"));
    expect(screen.getByTestId("commission-available").textContent).toBe("¥45.00");
  });

  it("shows the figures, the records and pages through them", async () => {
    start();
    await waitFor(() => expect(screen.getByTestId("commission-rate").textContent).toBe("10%"));
    expect(screen.getByTestId("invited-users").textContent).toBe("2");
    expect(screen.getByTestId("commission-total").textContent).toBe("¥90.00");
    expect(screen.getByTestId("commission-count").textContent).toBe("45 条");
    const previous = screen.getByRole("button", { name: "上一页" }) as HTMLButtonElement;
    const next = screen.getByRole("button", { name: "下一页" }) as HTMLButtonElement;
    expect(previous.disabled).toBe(true);
    fireEvent.click(next);
    await waitFor(() => expect(screen.getByTestId("commission-pager").textContent).toBe("第 2 页 · 共 45 条"));
    expect(screen.getByText("T2")).toBeTruthy();
    fireEvent.click(next);
    await waitFor(() => expect(screen.getByTestId("commission-pager").textContent).toBe("第 3 页 · 共 45 条"));
    expect(next.disabled).toBe(true);
    fireEvent.click(previous);
    await waitFor(() => expect(screen.getByTestId("commission-pager").textContent).toBe("第 2 页 · 共 45 条"));
    expect(actions(backend, "invite-details").map((payload) => payload.current)).toEqual([1, 2, 3, 2]);
  });

  it("keeps the figures and says the update failed when a load fails", async () => {
    start();
    await waitFor(() => expect(screen.getByTestId("commission-available").textContent).toBe("¥45.00"));
    backend.on("account_request", (args) => {
      if (args.action === "invite-details") throw "服务暂时不可用";
      return answers[String(args.action)]?.((args.payload ?? {}) as Record<string, unknown>) ?? {};
    });
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(toasts()).toContain("邀请数据更新失败，请重试"));
    expect(screen.getByTestId("commission-available").textContent).toBe("¥45.00");
    expect(screen.getByTestId("commission-pager").textContent).toBe("第 1 页 · 共 45 条");
  });

  describe("moving commission into the balance", () => {
    const openDialog = async () => {
      start();
      const button = screen.getByTestId("open-transfer") as HTMLButtonElement;
      await waitFor(() => expect(button.disabled).toBe(false));
      fireEvent.click(button);
      return screen.findByTestId("transfer-dialog");
    };

    it.each(["0.001", "45.01", "abc"])("refuses %s without asking the operator", async (amount) => {
      const dialog = await openDialog();
      fireEvent.change(within(dialog).getByPlaceholderText("请输入金额"), { target: { value: amount } });
      fireEvent.click(within(dialog).getByTestId("confirm-transfer"));
      await waitFor(() => expect(within(dialog).getByTestId("transfer-error").textContent).toBe("请输入可用佣金范围内的金额，最多两位小数"));
      expect(actions(backend, "commission-transfer")).toEqual([]);
    });

    it("moves all of it, tells the account to refresh and shows the new figures", async () => {
      const refreshed = vi.fn();
      window.addEventListener("corvane.account-refresh", refreshed);
      try {
        const dialog = await openDialog();
        expect((within(dialog).getByTestId("confirm-transfer") as HTMLButtonElement).disabled).toBe(true);
        fireEvent.click(within(dialog).getByRole("button", { name: "全部转入" }));
        expect((within(dialog).getByPlaceholderText("请输入金额") as HTMLInputElement).value).toBe("45.00");
        fireEvent.click(within(dialog).getByTestId("confirm-transfer"));
        await waitFor(() => expect(screen.queryByTestId("transfer-dialog")).toBeNull());
        expect(actions(backend, "commission-transfer")).toEqual([{ transfer_amount: 4500 }]);
        expect(refreshed).toHaveBeenCalledTimes(1);
        await waitFor(() => expect(screen.getByTestId("commission-available").textContent).toBe("¥0.00"));
        expect(toasts()).toContain("佣金已转入余额");
        expect((screen.getByTestId("open-transfer") as HTMLButtonElement).disabled).toBe(true);
      } finally {
        window.removeEventListener("corvane.account-refresh", refreshed);
      }
    });

    it("keeps the dialog open with the operator's refusal", async () => {
      answers["commission-transfer"] = () => false;
      const dialog = await openDialog();
      fireEvent.change(within(dialog).getByPlaceholderText("请输入金额"), { target: { value: "10" } });
      fireEvent.click(within(dialog).getByTestId("confirm-transfer"));
      await waitFor(() => expect(within(dialog).getByTestId("transfer-error").textContent).toBe("佣金转入失败"));
      fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
      await waitFor(() => expect(screen.queryByTestId("transfer-dialog")).toBeNull());
      expect(screen.getByTestId("commission-available").textContent).toBe("¥45.00");
    });
  });

  it("drops an earlier load's answer when a later one was asked for", async () => {
    let release: () => void = () => {};
    start();
    await waitFor(() => expect(screen.getByTestId("commission-pager").textContent).toBe("第 1 页 · 共 45 条"));
    backend.on("account_request", (args) => {
      const payload = (args.payload ?? {}) as Record<string, unknown>;
      const answer = answers[String(args.action)]?.(payload) ?? {};
      if (args.action === "invite-details" && payload.current === 2) return new Promise((resolve) => (release = () => resolve(answer)));
      return answer;
    });
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(actions(backend, "invite-details")).toHaveLength(2));
    // A page refresh of the invitations page asks for the page shown, and answers first.
    await act(async () => {
      const { requestPageRefresh } = await import("../stores/pageRefresh");
      await requestPageRefresh("邀请");
    });
    release();
    await act(async () => undefined);
    expect(screen.getByTestId("commission-pager").textContent).toBe("第 1 页 · 共 45 条");
  });
});

describe("invitations page behind another page", () => {
  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
  });

  it("keeps a failed load to itself until it is shown", async () => {
    const backend = createFakeBackend();
    answerAccount(backend, { invite: () => ({ codes: [], stat: [] }), "invite-details": () => { throw "服务暂时不可用"; } });
    const restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    try {
      const view = render(<App mode="main" main={<InviteScreen shown={false} />} />);
      await waitFor(() => expect(backend.calls.some((call) => call.args.action === "invite-details")).toBe(true));
      await act(async () => undefined);
      expect(toasts()).toEqual([]);
      view.rerender(<App mode="main" main={<InviteScreen shown />} />);
      await waitFor(() => expect(toasts()).toContain("邀请数据更新失败，请重试"));
    } finally {
      restore();
    }
  });
});
