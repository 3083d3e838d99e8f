import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { setDocumentHidden } from "../../test/visibility";
import { App } from "../../start/App";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import { planCacheKey, WATCH_INTERVAL_MS, WATCH_LIMIT } from "../stores/plans";
import { PlansScreen } from "./PlansScreen";
import { RechargeDialog } from "./RechargeDialog";
import { translate } from "../../i18n/translate";

const PLANS = [
  { id: 1, name: "轻享版", month_price: 1999, onetime_price: 5000, content: "<p>每月 <b>100 GB</b></p><script>window.ran = 1</script><img src=x onerror=\"window.ran = 2\">" },
  { id: 2, name: "流量包", onetime_price: 3000, content: "一次性" },
];
const PENDING = { trade_no: "T1", status: 0, type: 1, period: "month_price", plan: { name: "轻享版" }, total_amount: 1399, created_at: 1_760_000_000 };
const METHODS = [
  { id: 1, name: "支付宝", payment: "AlipayF2F", handling_fee_percent: null, handling_fee_fixed: null },
  { id: 2, name: "微信支付", payment: "WechatPayNative", handling_fee_percent: 1, handling_fee_fixed: null },
];

const actions = (backend: FakeBackend, action: string) =>
  backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).map((call) => call.args.payload as Record<string, unknown>);
const commands = (backend: FakeBackend, name: string) => backend.calls.filter((call) => call.command === name).map((call) => call.args);

// The bridge inside the program's window, whose shell opens and closes payment windows.
function installShellBridge(backend: FakeBackend): () => void {
  backend.on("shell.webview.create_webview_window", () => null);
  backend.on("shell.window.close", () => null);
  return installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
}

describe("plans and orders", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: AccountAnswers;
  let status: number;
  let view: "plans" | "orders";
  let paid: number;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    localStorage.clear();
    backend = createFakeBackend();
    status = 0;
    paid = 0;
    answers = {
      plans: () => PLANS,
      orders: () => [{ ...PENDING, status }],
      "order-detail": () => ({ ...PENDING, status }),
      "order-check": () => status,
      payments: () => METHODS,
      coupon: () => ({ type: 2, value: 30 }),
      "order-create": () => "T1",
      "order-checkout": () => ({ type: 1, data: "https://pay.example/checkout/T1" }),
    };
    answerAccount(backend, answers);
    restore = installShellBridge(backend);
  });
  afterEach(() => {
    vi.useRealTimers();
    restore();
  });

  const Screen = () => <PlansScreen view={view} onViewChange={(next) => (view = next)} onPaid={() => (paid += 1)} />;
  const start = (which: "plans" | "orders") => {
    view = which;
    return render(<App mode="main" main={<Screen />} />);
  };
  const dialog = () => within(screen.getByRole("dialog"));

  it("lists the plans by period and filter, caches them, and renders descriptions without their script", async () => {
    start("plans");
    await waitFor(() => expect(document.querySelectorAll(".plan-card")).toHaveLength(2));
    const cards = [...document.querySelectorAll(".plan-card")];
    expect(cards.map((card) => card.querySelector("[data-testid=plan-price]")?.textContent)).toEqual(["¥19.99 /月", "¥30.00 /一次性"]);
    expect(cards[0]!.querySelector(".plan-description")?.textContent).toContain("100 GB");
    expect(document.querySelector(".plan-description script, .plan-description img[onerror]")).toBeNull();
    expect((window as { ran?: number }).ran).toBeUndefined();
    expect(JSON.parse(localStorage.getItem(planCacheKey())!)).toHaveLength(2);
    expect(actions(backend, "plans")).toEqual([{ fresh: true }]);

    fireEvent.click(within(cards[0] as HTMLElement).getByRole("button", { name: "选择套餐" }));
    fireEvent.click(dialog().getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    fireEvent.click(screen.getByRole("radio", { name: "按量付费" }));
    await waitFor(() => expect(document.querySelectorAll(".plan-card")).toHaveLength(1));
    expect(document.querySelector(".plan-card h3")?.textContent).toBe("流量包");
    expect((document.querySelector(".plan-filters") as HTMLElement).style.getPropertyValue("--filter-index")).toBe("2");
  });

  it("starts from the cached plans and keeps them when the operator answers with no list", async () => {
    localStorage.setItem(planCacheKey(), JSON.stringify([{ id: 9, name: "缓存版", month_price: 900 }, { id: "x", name: "坏" }]));
    answers.plans = () => ({ plans: PLANS });
    start("plans");
    expect(document.querySelectorAll(".plan-card")).toHaveLength(1);
    await waitFor(() => expect(document.querySelector(".notice-toast")?.textContent).toContain("套餐数据格式错误"));
    expect(document.querySelector(".plan-card h3")?.textContent).toBe("缓存版");
  });

  it.each([
    ["too long", JSON.stringify([{ id: 9, name: "x".repeat(1_000_000) }])],
    ["unreadable", "[{"],
  ])("ignores a cached plan list that is %s", async (_, cached) => {
    localStorage.setItem(planCacheKey(), cached);
    answers.plans = () => {
      throw "服务暂时不可用";
    };
    start("plans");
    await waitFor(() => expect(document.querySelector(".notice-toast")?.textContent).toContain("服务暂时不可用"));
    expect(document.querySelectorAll(".plan-card")).toHaveLength(0);
  });

  it("buys a plan with a checked percentage coupon and opens the new order", async () => {
    start("plans");
    await waitFor(() => expect(document.querySelectorAll(".plan-card")).toHaveLength(2));
    fireEvent.click(within(document.querySelector(".plan-card") as HTMLElement).getByRole("button", { name: "选择套餐" }));
    expect(dialog().getByRole("group", { name: "购买周期" }).querySelector(".single-period")).not.toBeNull();
    fireEvent.change(dialog().getByPlaceholderText("请输入优惠码"), { target: { value: " SAVE30 " } });
    // A typed code that was not applied is not sent along.
    fireEvent.click(dialog().getByTestId("create-order"));
    expect(await dialog().findByText("请先点击应用验证优惠码")).toBeTruthy();
    expect(actions(backend, "order-create")).toHaveLength(0);

    fireEvent.click(dialog().getByTestId("apply-coupon"));
    await waitFor(() => expect(dialog().getByTestId("coupon-applied").textContent).toBe("已应用，优惠 ¥6.00"));
    expect(actions(backend, "coupon")).toEqual([{ plan_id: 1, period: "month_price", code: "SAVE30" }]);
    expect(dialog().getByTestId("purchase-total").textContent).toBe("¥19.99¥13.99 /月");
    fireEvent.click(dialog().getByTestId("create-order"));
    await waitFor(() => expect(actions(backend, "order-create")).toEqual([{ plan_id: 1, period: "month_price", coupon_code: "SAVE30" }]));
    expect(view).toBe("orders");
    await waitFor(() => expect(screen.getByTestId("detail-trade-no").textContent).toBe("T1"));
  });

  it("sends a creation failure about an unpaid order to the orders", async () => {
    answers["order-create"] = () => {
      throw "您还有未支付的订单";
    };
    start("plans");
    await waitFor(() => expect(document.querySelectorAll(".plan-card")).toHaveLength(2));
    fireEvent.click(within(document.querySelector(".plan-card") as HTMLElement).getByRole("button", { name: "选择套餐" }));
    fireEvent.click(dialog().getByTestId("create-order"));
    expect(await dialog().findByText("请先处理未完成订单")).toBeTruthy();
    fireEvent.click(dialog().getByRole("button", { name: "查看" }));
    expect(view).toBe("orders");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("never opens an http payment page", async () => {
    answers["order-checkout"] = () => ({ type: 1, data: "http://pay.example/checkout/T1" });
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "立即付款" }));
    await waitFor(() => expect(dialog().getByRole("radio", { name: /支付宝/ }).getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(dialog().getByTestId("pay-order"));
    expect(await dialog().findByText("支付链接必须使用 HTTPS")).toBeTruthy();
    expect(commands(backend, "shell.webview.create_webview_window")).toHaveLength(0);
  });

  it("pays in a window of its own, follows the order to complete, then closes that window", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "立即付款" }));
    await waitFor(() => expect(dialog().getByRole("radio", { name: /微信支付/ })).toBeTruthy());
    fireEvent.click(dialog().getByRole("radio", { name: /微信支付/ }));
    // 1% of 13.99 is 14 cents.
    expect(dialog().getByText("预计支付手续费").nextElementSibling?.textContent).toBe("¥0.14");
    fireEvent.click(dialog().getByTestId("pay-order"));
    await waitFor(() => expect(commands(backend, "shell.webview.create_webview_window")).toHaveLength(1));
    const [opened] = commands(backend, "shell.webview.create_webview_window");
    expect(opened).toMatchObject({ url: "https://pay.example/checkout/T1", title: "订单支付", width: 900, height: 720, minWidth: 480, minHeight: 480, center: true });
    expect(String(opened!.label)).toMatch(/^payment-\d+$/);
    expect(actions(backend, "order-checkout")).toEqual([{ trade_no: "T1", method: 2 }]);

    status = 1;
    await act(() => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS));
    await waitFor(() => expect(dialog().getByText("开通中")).toBeTruthy());
    status = 3;
    await act(() => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS));
    expect(await screen.findByText("支付成功")).toBeTruthy();
    expect(screen.getByText("套餐已开通，可以开始使用了。")).toBeTruthy();
    expect(commands(backend, "shell.window.close")).toEqual([{ label: opened!.label }]);
    expect(paid).toBe(1);
  });

  it("titles the payment window in the window's language", async () => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["ru"]);
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: translate("立即付款", "ru") }));
    await waitFor(() => expect(dialog().getByRole("radio", { name: /支付宝/ }).getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(dialog().getByTestId("pay-order"));
    await waitFor(() => expect(commands(backend, "shell.webview.create_webview_window")).toHaveLength(1));
    expect(commands(backend, "shell.webview.create_webview_window")[0]).toMatchObject({ title: "Оплата заказа" });
  });

  it("closes an order's detail from its own button, cancelling nothing", async () => {
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "立即付款" }));
    await waitFor(() => expect(dialog().getByTestId("pay-order")).toBeTruthy());
    fireEvent.click(dialog().getByRole("button", { name: "关闭" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(actions(backend, "order-cancel")).toEqual([]);
    expect(document.querySelector(".order-status")?.className).toContain("order-status-0");
  });

  it("tops up the balance from the orders page, and lists the orders again after", async () => {
    answers["recharge-config"] = () => ({ currency: "CNY", enabled: true, min_amount: 1, max_amount: 0, supported_payment_methods: ["AlipayF2F"] });
    start("orders");
    await screen.findByRole("button", { name: "立即付款" });
    const loads = actions(backend, "orders").length;
    fireEvent.click(screen.getByTestId("orders-recharge"));
    await waitFor(() => expect(dialog().getByRole("radio", { name: /支付宝/ })).toBeTruthy());
    expect(screen.getByRole("heading", { name: "余额充值" })).toBeTruthy();
    fireEvent.click(dialog().getByRole("button", { name: "关闭" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(actions(backend, "orders").length).toBe(loads + 1));
  });

  it("stops checking an order that stays opening after the last of its checks", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    status = 1;
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "查看订单" }));
    await waitFor(() => expect(dialog().getByText("开通中")).toBeTruthy());
    await act(() => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * (WATCH_LIMIT + 5)));
    expect(actions(backend, "order-check")).toHaveLength(WATCH_LIMIT);
  });

  it("makes no order checks while the window is hidden, and checks once as it shows again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    status = 1;
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "查看订单" }));
    await waitFor(() => expect(dialog().getByText("开通中")).toBeTruthy());
    await act(() => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS));
    expect(actions(backend, "order-check")).toHaveLength(1);
    try {
      act(() => setDocumentHidden(true));
      await act(() => vi.advanceTimersByTimeAsync(WATCH_INTERVAL_MS * 10));
      expect(actions(backend, "order-check")).toHaveLength(1);
      act(() => setDocumentHidden(false));
      expect(actions(backend, "order-check")).toHaveLength(2);
    } finally {
      setDocumentHidden(false);
    }
  });

  it("reloads orders after a failure, and leads from an empty list to the plans", async () => {
    let fail = true;
    answers.orders = () => {
      if (fail) throw "网络错误";
      return [];
    };
    start("orders");
    expect(await screen.findByText("订单加载失败")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重新加载" }));
    expect(await screen.findByText("暂无订单")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "查看套餐" }));
    expect(view).toBe("plans");
  });

  it("tells a load or a cancel that fails again a second time", async () => {
    const toasts = () => [...document.querySelectorAll(".notice-toast-text")].map((node) => node.textContent);
    const closeToast = () => fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    let failLoads = true;
    answers.orders = () => {
      if (failLoads) throw "网络错误";
      return [PENDING];
    };
    answers["order-cancel"] = () => {
      throw "订单状态已变化";
    };
    start("orders");
    await waitFor(() => expect(toasts()).toEqual(["网络错误"]));
    closeToast();
    fireEvent.click(screen.getByRole("button", { name: "重新加载" }));
    await waitFor(() => expect(toasts()).toEqual(["网络错误"]));
    closeToast();

    failLoads = false;
    fireEvent.click(screen.getByRole("button", { name: "重新加载" }));
    for (let time = 0; time < 2; time += 1) {
      fireEvent.click(await screen.findByRole("button", { name: "取消订单" }));
      fireEvent.click(dialog().getByRole("button", { name: "确定" }));
      await waitFor(() => expect(toasts()).toEqual(["订单状态已变化"]));
      closeToast();
    }
    expect(actions(backend, "order-cancel")).toHaveLength(2);
  });

  it("cancels from the order's detail, and a dismissed question cancels nothing", async () => {
    answers["order-cancel"] = () => {
      status = 2;
      return true;
    };
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "立即付款" }));
    await waitFor(() => expect(dialog().getByTestId("pay-order")).toBeTruthy());
    fireEvent.click(dialog().getByRole("button", { name: "取消订单" }));
    fireEvent.click(within(screen.getAllByRole("dialog").at(-1)!).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.getAllByRole("dialog")).toHaveLength(1));
    expect(actions(backend, "order-cancel")).toHaveLength(0);

    fireEvent.click(dialog().getByRole("button", { name: "取消订单" }));
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await waitFor(() => expect(screen.getByTestId("order-detail").querySelector(".order-status-2")).not.toBeNull());
    expect(actions(backend, "order-cancel")).toEqual([{ trade_no: "T1" }]);
    expect(screen.queryByTestId("pay-order")).toBeNull();
  });

  it("cancels an unpaid order after asking", async () => {
    answers["order-cancel"] = () => {
      status = 2;
      return true;
    };
    start("orders");
    fireEvent.click(await screen.findByRole("button", { name: "取消订单" }));
    expect(dialog().getByText("取消这个待支付订单？")).toBeTruthy();
    fireEvent.click(dialog().getByTestId("confirm-cancel"));
    await waitFor(() => expect(document.querySelector(".order-status")?.className).toContain("order-status-2"));
    expect(actions(backend, "order-cancel")).toEqual([{ trade_no: "T1" }]);
  });
});

describe("balance recharge", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: AccountAnswers;
  let order: Record<string, unknown>;
  let paid: number;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    paid = 0;
    order = { trade_no: "R1", status: 0, type: 5, total_amount: 10000, payment_id: null };
    answers = {
      "recharge-config": () => ({ currency: "CNY", enabled: true, min_amount: 100, max_amount: 0, supported_payment_methods: ["WechatPayNative"] }),
      payments: () => METHODS,
      "recharge-create": () => "R1",
      "recharge-detail": () => order,
      "recharge-checkout": () => {
        order = { ...order, payment_id: 2, handling_amount: 100 };
        return { type: 1, data: "https://pay.example/recharge/R1" };
      },
    };
    answerAccount(backend, answers);
    restore = installShellBridge(backend);
  });
  afterEach(() => {
    vi.useRealTimers();
    restore();
  });

  const start = () => render(<App mode="main" main={<RechargeDialog open onClose={() => undefined} onPaid={() => (paid += 1)} />} />);
  const presets = () => [...document.querySelectorAll("[data-testid=recharge-dialog] button[aria-pressed]")].map((b) => b.textContent);

  it("offers only supported methods and the presets inside the limits", async () => {
    start();
    await waitFor(() => expect(screen.getByTestId("recharge-limits").textContent).toBe("最低 100 元"));
    expect(presets()).toEqual(["100 元", "300 元", "500 元"]);
    expect(screen.getAllByRole("radio").map((r) => r.textContent?.replace(/^W/, ""))).toEqual(["微信支付手续费 1%"]);
    fireEvent.change(screen.getByLabelText("充值金额"), { target: { value: "12.345" } });
    expect((screen.getByTestId("recharge-submit") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "300 元" }));
    expect(screen.getByTestId("recharge-pay").textContent).toBe("¥303.00");
  });

  it.each([
    ["zh-CN", 0, "最低 100 元"],
    ["zh-CN", 5000, "最低 100 元 · 最高 5,000 元"],
    ["en", 0, "Minimum 100 CNY"],
    ["en", 5000, "Minimum 100 CNY · Maximum 5,000 CNY"],
    ["ru", 5000, "Минимум 100 CNY · Максимум 5\u00a0000 CNY"],
  ])("words the limits alike with or without a maximum (%s, %i)", async (language, max, line) => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => [language]);
    answers["recharge-config"] = () => ({ currency: "CNY", enabled: true, min_amount: 100, max_amount: max, supported_payment_methods: ["WechatPayNative"] });
    start();
    await waitFor(() => expect(screen.getByTestId("recharge-limits").textContent).toBe(line));
  });

  it("closes from its own button until a step runs", async () => {
    let closed = 0;
    render(<App mode="main" main={<RechargeDialog open onClose={() => (closed += 1)} onPaid={() => undefined} />} />);
    await waitFor(() => expect(screen.getAllByRole("radio")).toHaveLength(1));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "关闭" }));
    expect(closed).toBe(1);
  });

  it("refuses a currency other than yuan", async () => {
    answers["recharge-config"] = () => ({ currency: "USD", enabled: true, min_amount: 1, max_amount: 0, supported_payment_methods: ["WechatPayNative"] });
    start();
    expect(await screen.findByText("暂不支持此充值币种")).toBeTruthy();
    expect(screen.getByText("暂无可用支付方式")).toBeTruthy();
  });

  it("keeps the order waiting when the payment page is not https", async () => {
    answers["recharge-checkout"] = () => ({ type: 1, data: "http://pay.example/recharge/R1" });
    start();
    await waitFor(() => expect(screen.getAllByRole("radio")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "100 元" }));
    fireEvent.click(screen.getByTestId("recharge-submit"));
    expect(await screen.findByText("支付链接必须使用 HTTPS")).toBeTruthy();
    expect(screen.getByTestId("recharge-status").textContent).toBe("等待支付");
    expect(screen.getByText("支付页面打开失败，请关闭此弹窗后在我的订单中重试")).toBeTruthy();
    expect(actions(backend, "recharge-create")).toEqual([{ amount: 10000 }]);
    expect(commands(backend, "shell.webview.create_webview_window")).toHaveLength(0);
  });

  it("switches to the success view once credited and closes the payment window", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    start();
    await waitFor(() => expect(screen.getAllByRole("radio")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "100 元" }));
    fireEvent.click(screen.getByTestId("recharge-submit"));
    await waitFor(() => expect(commands(backend, "shell.webview.create_webview_window")).toHaveLength(1));
    const [opened] = commands(backend, "shell.webview.create_webview_window");
    expect(opened).toMatchObject({ url: "https://pay.example/recharge/R1", title: "余额充值", width: 900, height: 720, center: true });
    expect(String(opened!.label)).toMatch(/^recharge-\d+$/);
    expect(actions(backend, "recharge-checkout")).toEqual([{ trade_no: "R1", method: 2 }]);
    await waitFor(() => expect(screen.getByTestId("recharge-waiting").textContent).toContain("请在支付页面完成付款，到账后自动更新"));

    order = { ...order, status: 3 };
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(await screen.findByText("充值成功")).toBeTruthy();
    expect(screen.getByText("充值已到账，账户余额已更新。")).toBeTruthy();
    expect(commands(backend, "shell.window.close")).toEqual([{ label: opened!.label }]);
    expect(paid).toBe(1);
  });
  it("says so when the operator cancels the recharge, and its close button closes the dialog", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let closed = 0;
    render(<App mode="main" main={<RechargeDialog open onClose={() => (closed += 1)} onPaid={() => (paid += 1)} />} />);
    await waitFor(() => expect(screen.getAllByRole("radio")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "100 元" }));
    fireEvent.click(screen.getByTestId("recharge-submit"));
    await waitFor(() => expect(screen.getByTestId("recharge-waiting")).toBeTruthy());

    order = { ...order, status: 2 };
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    await waitFor(() => expect(screen.getByTestId("recharge-status").textContent).toBe("已取消"));
    expect(screen.getByText("订单已取消")).toBeTruthy();
    expect(closed).toBe(0);
    // The footer's button, beside the one every view of the dialog has in its corner.
    fireEvent.click(within(screen.getByTestId("recharge-dialog")).getByRole("button", { name: "关闭" }));
    expect(closed).toBe(1);
    expect(paid).toBe(0);
  });
});
