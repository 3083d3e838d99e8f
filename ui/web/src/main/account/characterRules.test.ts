import { describe, expect, it } from "vitest";
import { closedMouthPath, expressionOf, mouthOpen, openMouthPath, poseOf, toScene, trackBody, trackPupil, type FaceInputs } from "./characterRules";

const calm: FaceInputs = { index: 0, clicked: null, typing: false, accountFocused: false, passwordActive: false, failureShown: false, submitting: false };

describe("sign-in character faces", () => {
  it.each([
    ["clicked character 2", { index: 2, clicked: 2 }, "laugh", "laugh"],
    ["clicked character 3 while typing", { index: 3, clicked: 3, typing: true }, "smirk", "curious"],
    ["clicked during a password", { index: 1, clicked: 1, passwordActive: true }, "away", "quiet"],
    ["failure over everything", { failureShown: true, submitting: true, passwordActive: true, clicked: 0 }, "sad", "sad"],
    ["submitting", { submitting: true, accountFocused: true }, "surprise", "surprised"],
    ["password", { passwordActive: true, typing: true }, "away", "quiet"],
    ["typing", { typing: true }, "happy", "neutral"],
    ["e-mail focused", { accountFocused: true }, "idle", "attentive"],
    ["another character clicked", { index: 1, clicked: 0, accountFocused: true }, "idle", "attentive"],
    ["nothing", {}, "idle", "neutral"],
  ])("%s", (_name, over, pose, expression) => {
    const input = { ...calm, ...over };
    expect(poseOf(input)).toBe(pose);
    expect(expressionOf(input)).toBe(expression);
  });

  it("opens the mouth for the lively poses and for chatter, never away or sad", () => {
    expect([mouthOpen("happy", false), mouthOpen("surprise", false), mouthOpen("laugh", false)]).toEqual([true, true, true]);
    expect([mouthOpen("idle", false), mouthOpen("idle", true), mouthOpen("smirk", true)]).toEqual([false, true, true]);
    expect([mouthOpen("away", true), mouthOpen("sad", true)]).toEqual([false, false]);
  });

  it("draws the mouths from their width, depth and variant", () => {
    expect(closedMouthPath(18, 7)).toBe("M -9 0 Q 0 7 9 0");
    expect(closedMouthPath(10, -3)).toBe("M -5 0 Q 0 2 5 0");
    expect(closedMouthPath(32, 0)).toBe("M -16 0 Q 0 2 16 0");
    expect(openMouthPath(10, 1)).toBe("M -5 0 Q 0 -8.25 5 0 C 5 11 -5 11 -5 0 Z");
    expect(openMouthPath(36, 2)).toBe("M -18 0 Q 0 0 18 0 C 18 23 -18 23 -18 0 Z");
  });
});

describe("pointer tracking", () => {
  it("maps the pointer into scene units with the drawing centred", () => {
    // 1060 x 490: twice as wide as the scene at scale 1, so 265 px of margin on each side.
    const box = { left: 0, top: 0, width: 1060, height: 490 };
    expect(toScene({ x: 265, y: 0 }, box)).toEqual({ x: -35, y: -25 });
    expect(toScene({ x: 265 + 530, y: 490 }, box)).toEqual({ x: 495, y: 465 });
  });

  it("skews and shifts each body by its distance to the pointer, clamped", () => {
    expect(trackBody(0, 160)).toEqual({ skew: 0, shift: 0 });
    expect(trackBody(0, 160 + 180)).toEqual({ skew: -1, shift: 180 / 65 });
    expect(trackBody(1, 300 - 2000)).toEqual({ skew: 3, shift: -8 });
    expect(trackBody(3, 380 + 130)).toEqual({ skew: -0.51, shift: 2 });
  });

  it("moves a pupil towards the pointer, at most its range", () => {
    const far = trackPupil({ x: 0, y: 0 }, 3.5, { x: 10_000, y: 0 });
    expect(far.x).toBeCloseTo(3.5, 5);
    expect(far.y).toBe(0);
    const near = trackPupil({ x: 0, y: 0 }, 2.5, { x: 30, y: 40 });
    expect(Math.hypot(near.x, near.y)).toBeCloseTo(2.5 * Math.tanh(50 / 180), 6);
    expect(near.x / near.y).toBeCloseTo(0.75, 6);
    expect(trackPupil({ x: 5, y: 5 }, 3.5, { x: 5, y: 5 })).toEqual({ x: 0, y: 0 });
  });
});
