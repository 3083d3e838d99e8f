import { describe, expect, it } from "vitest";
import { pickerSide } from "./pickerPlacement";

describe("line picker placement", () => {
  it.each([
    ["room for the whole picker below", { top: 100, bottom: 140 }, 740, "bottom"],
    ["exactly enough room below", { top: 200, bottom: 200 }, 740, "bottom"],
    ["a capsule low in the window", { top: 560, bottom: 600 }, 740, "top"],
    ["the smallest window, capsule in the middle", { top: 300, bottom: 340 }, 580, "top"],
    ["too little either way, more below", { top: 120, bottom: 160 }, 580, "bottom"],
  ] as const)("%s", (_, trigger, height, side) => {
    expect(pickerSide(trigger, height)).toBe(side);
  });
});
