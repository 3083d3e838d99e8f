import { afterEach, describe, expect, it, vi } from "vitest";
import { heldPosition, PREVIEW_HOLD_MS, readPosition, releaseHold, restorePosition, savePosition, startHold } from "./readPosition";

// A list of messages 100 px tall each, scrolled by `scrollTop`, as a browser would lay it out.
function laidOutList(ids: number[], scrollTop: number, height = 300): HTMLElement {
  const list = document.createElement("div");
  Object.defineProperty(list, "scrollHeight", { value: ids.length * 100 });
  Object.defineProperty(list, "clientHeight", { value: height });
  list.scrollTop = scrollTop;
  list.getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: 0, width: 300, height });
  ids.forEach((id, at) => {
    const item = document.createElement("div");
    item.dataset.messageId = String(id);
    item.getBoundingClientRect = () => DOMRect.fromRect({ x: 0, y: at * 100 - list.scrollTop, width: 300, height: 100 });
    list.append(item);
  });
  return list;
}

describe("the support chat's read position", () => {
  afterEach(() => sessionStorage.clear());

  it("is kept for the session under its key and read leniently", () => {
    expect(readPosition()).toBeNull();
    savePosition({ id: 7, offset: -12, bottom: false });
    expect(sessionStorage.getItem("corvane.support.read-position.v2")).toBe('{"id":7,"offset":-12,"bottom":false}');
    expect(readPosition()).toEqual({ id: 7, offset: -12, bottom: false });
    for (const bad of ["{", '{"id":"7","offset":0,"bottom":false}', "null"]) {
      sessionStorage.setItem("corvane.support.read-position.v2", bad);
      expect(readPosition()).toBeNull();
    }
  });

  it("goes to the bottom when nothing is remembered or the list was at its bottom, and says when the message is gone", () => {
    const list = document.createElement("div");
    Object.defineProperty(list, "scrollHeight", { value: 900 });
    list.innerHTML = '<div data-message-id="3"></div>';
    expect(restorePosition(list, null)).toBe(true);
    expect(list.scrollTop).toBe(900);
    list.scrollTop = 0;
    expect(restorePosition(list, { id: 3, offset: 0, bottom: true })).toBe(true);
    expect(list.scrollTop).toBe(900);
    list.scrollTop = 0;
    expect(restorePosition(list, { id: 9, offset: 0, bottom: false })).toBe(false);
    expect(list.scrollTop).toBe(0);
  });

  it("holds the first message in view, not the bottom, around a preview", () => {
    // At the bottom of five messages, the third is first in view, 30 px above the top.
    const list = laidOutList([1, 2, 3, 4, 5], 230);
    const hold = startHold(list, 1_000);
    expect(heldPosition(hold, 1_000)).toEqual({ id: 3, offset: -30, bottom: false });
    // Two more messages and a shorter list: it stays on the third message all the same.
    const grown = laidOutList([1, 2, 3, 4, 5, 6, 7], 500, 200);
    expect(restorePosition(grown, heldPosition(hold, 1_000))).toBe(true);
    expect(grown.scrollTop).toBe(230);
    expect(startHold(laidOutList([], 0), 1_000)).toBeNull();
  });

  it("holds while the preview is open and for its last stretch after it closes", () => {
    vi.useFakeTimers();
    try {
      let hold = startHold(laidOutList([1, 2, 3, 4, 5], 230), Date.now());
      vi.advanceTimersByTime(60_000);
      expect(heldPosition(hold, Date.now())).not.toBeNull();
      hold = releaseHold(hold, Date.now());
      vi.advanceTimersByTime(PREVIEW_HOLD_MS - 1);
      expect(heldPosition(hold, Date.now())).not.toBeNull();
      // A second release (a re-render after closing) does not stretch it.
      hold = releaseHold(hold, Date.now());
      vi.advanceTimersByTime(1);
      expect(heldPosition(hold, Date.now())).toBeNull();
      expect(PREVIEW_HOLD_MS).toBe(1_800);
    } finally {
      vi.useRealTimers();
    }
  });
});
