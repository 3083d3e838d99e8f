import { describe, expect, it, vi } from "vitest";
import { dispatchPageEvent, onPageEvent, onPageRefresh, PAGE_EVENTS, requestPageRefresh } from "./events";

describe("page events", () => {
  it("carries the detail to listeners until they stop", () => {
    const seen: unknown[] = [];
    const stop = onPageEvent(PAGE_EVENTS.openPush, (detail) => seen.push(detail));
    dispatchPageEvent(PAGE_EVENTS.openPush, { target: { screen: "notice", noticeId: 7 } });
    stop();
    dispatchPageEvent(PAGE_EVENTS.openPush, { target: { screen: "support" } });
    expect(seen).toEqual([{ target: { screen: "notice", noticeId: 7 } }]);
  });

  it("waits for every screen of the page, failures included, and says whether any answered", async () => {
    let finishSlow: () => void = () => {};
    const slow = vi.fn(() => new Promise<void>((resolve) => (finishSlow = resolve)));
    const failing = vi.fn(() => Promise.reject(new Error("offline")));
    const other = vi.fn(() => Promise.resolve());
    const stops = [onPageRefresh("连接", slow), onPageRefresh("连接", failing), onPageRefresh("设置", other)];

    let settled = false;
    const answered = requestPageRefresh("连接").then((value) => {
      settled = true;
      return value;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    finishSlow();
    await expect(answered).resolves.toBe(true);
    expect(other).not.toHaveBeenCalled();
    await expect(requestPageRefresh("帮助")).resolves.toBe(false);
    stops.forEach((stop) => stop());
  });
});
