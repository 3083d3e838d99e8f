import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreferencesProvider } from "../../preferences/PreferencesProvider";
import { REST_AFTER_MS } from "./characterRules";
import { SignInCharacters, type SignInCharactersProps } from "./SignInCharacters";

const CALM: SignInCharactersProps = { typing: false, accountFocused: false, passwordActive: false, failed: false, submitting: false };

interface FakeJump {
  onfinish: (() => void) | null;
  oncancel: (() => void) | null;
  cancel: () => void;
}

describe("sign-in characters", () => {
  let jumps: FakeJump[];

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    jumps = [];
    // jsdom has no Web Animations; a jump is an animation whose end the test decides.
    Object.defineProperty(SVGElement.prototype, "animate", {
      configurable: true,
      value: vi.fn(() => {
        const jump: FakeJump = { onfinish: null, oncancel: null, cancel: vi.fn(() => jump.oncancel?.()) };
        jumps.push(jump);
        return jump;
      }),
    });
  });
  afterEach(() => {
    delete (SVGElement.prototype as { animate?: unknown }).animate;
    vi.useRealTimers();
  });

  const draw = (props: Partial<SignInCharactersProps> = {}) => (
    <PreferencesProvider>
      <SignInCharacters {...CALM} {...props} />
    </PreferencesProvider>
  );
  const character = (label: string) => screen.getByRole("button", { name: label });
  const pose = (label: string) => character(label).getAttribute("data-pose");

  it("jumps once per click, ignores a click during the jump and hands the click on to another character", () => {
    render(draw());
    fireEvent.click(character("紫色角色"));
    expect(pose("紫色角色")).toBe("happy");
    expect(jumps).toHaveLength(1);
    fireEvent.click(character("紫色角色"));
    expect(jumps).toHaveLength(1);

    fireEvent.keyDown(character("橙色角色"), { key: "Enter" });
    expect(jumps).toHaveLength(2);
    expect(pose("橙色角色")).toBe("laugh");
    expect(pose("紫色角色")).toBe("idle");
    // The first jump's end no longer clears the later click.
    act(() => jumps[0]!.onfinish?.());
    expect(pose("橙色角色")).toBe("laugh");
    act(() => jumps[1]!.onfinish?.());
    expect(pose("橙色角色")).toBe("idle");
    // Once landed, the first character jumps again.
    fireEvent.keyDown(character("紫色角色"), { key: " " });
    expect(jumps).toHaveLength(3);
  });

  it("turns every face away from a password, even from a clicked character", () => {
    const { rerender } = render(draw());
    fireEvent.click(character("黄色角色"));
    rerender(draw({ passwordActive: true, typing: true }));
    for (const label of ["紫色角色", "黑色角色", "橙色角色", "黄色角色"]) {
      expect(pose(label)).toBe("away");
      expect(character(label).classList.contains("mouth-open")).toBe(false);
      expect(character(label).getAttribute("data-expression")).toBe("quiet");
    }
    expect(screen.getByTestId("sign-in-characters").className).toContain("is-private");
  });

  it("cries on characters 1 and 2 for 2800 ms after a failure, then returns", () => {
    const { rerender } = render(draw({ accountFocused: true }));
    rerender(draw({ accountFocused: true, failed: true }));
    expect(pose("紫色角色")).toBe("sad");
    expect(screen.getByTestId("tears-1")).toBeTruthy();
    expect(screen.getByTestId("tears-2")).toBeTruthy();
    expect(screen.queryByTestId("tears-0")).toBeNull();
    act(() => vi.advanceTimersByTime(2799));
    expect(pose("黑色角色")).toBe("sad");
    act(() => vi.advanceTimersByTime(1));
    expect(pose("黑色角色")).toBe("idle");
    expect(character("黑色角色").getAttribute("data-expression")).toBe("attentive");
    expect(screen.queryByTestId("tears-1")).toBeNull();
  });

  it("cancels a running jump without its end handler when it goes away", () => {
    const { unmount } = render(draw());
    fireEvent.click(character("黑色角色"));
    const jump = jumps[0]!;
    unmount();
    expect(jump.cancel).toHaveBeenCalledTimes(1);
    expect(jump.oncancel).toBeNull();
  });

  it("rests once the user leaves the screen alone, and comes back to life with the user", () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    // Every blink comes after the shortest wait.
    vi.spyOn(Math, "random").mockReturnValue(0);
    render(draw());
    const blinking = () => document.querySelectorAll(".character.is-blinking").length;
    act(() => vi.advanceTimersByTime(3_000));
    expect(blinking()).toBe(4);

    act(() => vi.advanceTimersByTime(REST_AFTER_MS));
    expect(blinking()).toBe(0);
    // Nothing is left ticking: no blink, no chatter, however long the screen stays open.
    expect(vi.getTimerCount()).toBe(0);

    fireEvent.pointerMove(window);
    act(() => vi.advanceTimersByTime(3_000));
    expect(blinking()).toBe(4);
  });
});
