import { describe, expect, it } from "vitest";
import { GROW_MS, originMotion, SHRINK_MS } from "./motion";

const FRAME = { left: 100, top: 100, width: 400, height: 200 };
const ORIGIN = { left: 10, top: 20, width: 40, height: 20 };

describe("a medium's motion from and to its small copy", () => {
  it("grows from the copy's place and size to the frame, and shrinks back and stays there", () => {
    // The copy's middle (30, 30) is 270 px left of and 170 px above the frame's (300, 200).
    const away = "translate(-270px, -170px) scale(0.1, 0.1)";
    expect(originMotion("grow", FRAME, ORIGIN, false)).toEqual({
      keyframes: [{ transform: away }, { transform: "none" }],
      options: { duration: GROW_MS, easing: expect.any(String) },
    });
    expect(originMotion("shrink", FRAME, ORIGIN, false)).toEqual({
      keyframes: [{ transform: "none" }, { transform: away }],
      options: { duration: SHRINK_MS, easing: expect.any(String), fill: "forwards" },
    });
    expect([GROW_MS, SHRINK_MS]).toEqual([160, 180]);
  });

  it.each([
    ["reduced motion", FRAME, ORIGIN, true],
    ["no known copy", FRAME, null, false],
    ["a frame not laid out yet", { ...FRAME, width: 0 }, ORIGIN, false],
    ["a copy without a size", FRAME, { ...ORIGIN, height: 0 }, false],
  ])("stays still with %s", (_case, frame, origin, reduced) => {
    expect(originMotion("grow", frame, origin, reduced)).toBeNull();
    expect(originMotion("shrink", frame, origin, reduced)).toBeNull();
  });
});
