import { describe, expect, it } from "vitest";
import { canGoBack, canGoForward, currentPage, goBack, goForward, INITIAL_STACK, navigate, type PageStack } from "./navigation";

const walk = (steps: (string | "back" | "forward")[]): PageStack =>
  steps.reduce<PageStack>(
    (stack, step) => (step === "back" ? goBack(stack) : step === "forward" ? goForward(stack) : navigate(stack, step)),
    INITIAL_STACK,
  );

describe("page stack", () => {
  it.each([
    { steps: [], pages: ["加速"], current: "加速" },
    { steps: ["设置", "连接"], pages: ["加速", "设置", "连接"], current: "连接" },
    { steps: ["设置", "连接", "back", "back"], pages: ["加速", "设置", "连接"], current: "加速" },
    { steps: ["设置", "连接", "back", "back", "forward"], pages: ["加速", "设置", "连接"], current: "设置" },
    // Going somewhere else after going back drops the forward history.
    { steps: ["设置", "连接", "back", "套餐"], pages: ["加速", "设置", "套餐"], current: "套餐" },
    // The current page again changes nothing.
    { steps: ["设置", "设置"], pages: ["加速", "设置"], current: "设置" },
    // The lines request is the home page, never a page of its own.
    { steps: ["设置", "线路"], pages: ["加速", "设置", "加速"], current: "加速" },
    { steps: ["线路"], pages: ["加速"], current: "加速" },
    // A key without a screen opens the home page.
    { steps: ["设置", "积分商城"], pages: ["加速", "设置", "加速"], current: "加速" },
    { steps: ["", "设置"], pages: ["加速", "设置"], current: "设置" },
    // Every page with a screen is reached by its key.
    ...["连接", "活动", "联系客服", "我的", "套餐", "我的订单", "邀请", "帮助中心", "内置代理", "系统维护", "应用语言", "设备管理", "高级配置", "内存"].map(
      (key) => ({ steps: [key], pages: ["加速", key], current: key }),
    ),
    // Stepping past either end stays put.
    { steps: ["back", "设置", "forward", "forward"], pages: ["加速", "设置"], current: "设置" },
  ] as const)("$steps", ({ steps, pages, current }) => {
    const stack = walk([...steps]);
    expect(stack.pages).toEqual(pages);
    expect(currentPage(stack)).toBe(current);
  });

  it("enables the history buttons only where there is somewhere to go", () => {
    const stack = walk(["设置", "连接", "back"]);
    expect([canGoBack(stack), canGoForward(stack)]).toEqual([true, true]);
    expect([canGoBack(INITIAL_STACK), canGoForward(INITIAL_STACK)]).toEqual([false, false]);
  });
});
