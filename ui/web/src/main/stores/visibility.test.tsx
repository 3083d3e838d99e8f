import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDocumentHidden } from "../../test/visibility";
import { useVisibleInterval, useVisibleRefresh, visibleInterval } from "./visibility";

describe("visibleInterval", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    setDocumentHidden(false);
    vi.useRealTimers();
  });

  it("keeps no timer while hidden and reads once on return", () => {
    const run = vi.fn();
    const stop = visibleInterval(run, 1000);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(2000);
    expect(run).toHaveBeenCalledTimes(2);

    setDocumentHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10_000);
    expect(run).toHaveBeenCalledTimes(2);

    setDocumentHidden(false);
    expect(run).toHaveBeenCalledTimes(3);
    // A second "visible" event while already running is not another read.
    document.dispatchEvent(new Event("visibilitychange"));
    expect(run).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(1000);
    expect(run).toHaveBeenCalledTimes(4);

    stop();
    expect(vi.getTimerCount()).toBe(0);
    setDocumentHidden(true);
    setDocumentHidden(false);
    vi.advanceTimersByTime(5000);
    expect(run).toHaveBeenCalledTimes(4);
  });

  it("started while hidden waits for the window to show", () => {
    setDocumentHidden(true);
    const run = vi.fn();
    const stop = visibleInterval(run, 1000);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(run).not.toHaveBeenCalled();
    setDocumentHidden(false);
    expect(run).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(1);
    stop();
  });
});

describe("the hooks", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    setDocumentHidden(false);
    vi.useRealTimers();
  });

  function Probe({ enabled, read, immediate }: { enabled: boolean; read: () => void; immediate: boolean }) {
    useVisibleRefresh(enabled && immediate, 1000, read);
    useVisibleInterval(enabled && !immediate, 1000, read);
    return null;
  }

  it.each([
    { hook: "useVisibleRefresh", immediate: true, atStart: 1 },
    { hook: "useVisibleInterval", immediate: false, atStart: 0 },
  ])("$hook stops its timer while hidden, reads on return and leaves nothing once unmounted", ({ immediate, atStart }) => {
    const read = vi.fn();
    const view = render(<Probe enabled read={read} immediate={immediate} />);
    expect(read).toHaveBeenCalledTimes(atStart);
    act(() => vi.advanceTimersByTime(1000));
    expect(read).toHaveBeenCalledTimes(atStart + 1);

    act(() => setDocumentHidden(true));
    expect(vi.getTimerCount()).toBe(0);
    act(() => vi.advanceTimersByTime(5000));
    expect(read).toHaveBeenCalledTimes(atStart + 1);
    act(() => setDocumentHidden(false));
    expect(read).toHaveBeenCalledTimes(atStart + 2);

    view.rerender(<Probe enabled={false} read={read} immediate={immediate} />);
    expect(vi.getTimerCount()).toBe(0);
    view.unmount();
  });
});
