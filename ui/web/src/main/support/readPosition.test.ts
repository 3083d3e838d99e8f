import { afterEach, describe, expect, it } from "vitest";
import { readPosition, restorePosition, savePosition } from "./readPosition";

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
});
