import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend } from "../../bridge/fakeBackend";
import { EmojiPicker } from "./EmojiPicker";
import { EMOJI_CATEGORIES } from "./emojiData";
import { emojiGridHeight, emojiWindow } from "./emojiWindow";

function emojiButtons(container: HTMLElement): HTMLElement[] {
  return within(container.querySelector(".support-emoji-grid") as HTMLElement).getAllByRole("button");
}

function scrollTo(container: HTMLElement, top: number) {
  const scroller = container.querySelector(".support-emoji-scroll") as HTMLElement;
  scroller.scrollTop = top;
  fireEvent.scroll(scroller);
}

describe("emoji data", () => {
  it("has the eight categories in order, each without repeats or skin-tone variants", () => {
    expect(EMOJI_CATEGORIES.map((category) => category.id)).toEqual([
      "smileys_people",
      "animals_nature",
      "food_drink",
      "activities",
      "travel_places",
      "objects",
      "symbols",
      "flags",
    ]);
    for (const category of EMOJI_CATEGORIES) {
      expect(new Set(category.emoji).size).toBe(category.emoji.length);
      expect(category.emoji.some((emoji) => /[\u{1F3FB}-\u{1F3FF}]/u.test(emoji))).toBe(false);
      expect(category.emoji.every((emoji) => emoji.length > 0)).toBe(true);
    }
  });

  it.each([
    // [count, scroll offset, first drawn row, slice]
    [313, 0, 0, [0, 88]],
    [313, 28 + 39 * 2, 0, [0, 88]],
    [313, 28 + 39 * 3, 1, [8, 96]],
    [313, 28 + 39 * 10 + 20, 8, [64, 152]],
    [313, 100_000, Math.floor((100_000 - 28) / 39) - 2, [313, 313]],
    [20, 0, 0, [0, 20]],
  ])("a category of %i scrolled to %i draws from row %i", (count, top, row, [start, end]) => {
    expect(emojiWindow(count, top)).toEqual({ firstRow: row, start, end });
  });

  it("keeps the scroll height of 313 emoji at 40 rows", () => {
    expect(emojiGridHeight(313)).toBe(40 * 39 - 3);
  });
});

describe("EmojiPicker", () => {
  let restore: (() => void) | undefined;
  afterEach(() => restore?.());

  it("draws at most 88 emoji of the largest category and the last ones at the end", () => {
    const { container } = render(<EmojiPicker onPick={() => {}} onBack={() => {}} />);
    const first = EMOJI_CATEGORIES[0]!;
    const rows = Math.ceil(first.emoji.length / 8);
    const box = container.querySelector(".support-emoji-grid-window") as HTMLElement;
    expect(box.style.height).toBe(`${rows * 39 - 3}px`);
    expect(emojiButtons(container)).toHaveLength(88);
    expect(emojiButtons(container)[0]?.getAttribute("aria-label")).toBe(`回应 ${first.emoji[0]}`);

    scrollTo(container, rows * 39);
    const drawn = emojiButtons(container);
    expect(drawn.length).toBeLessThanOrEqual(88);
    expect(drawn.at(-1)?.textContent).toBe(first.emoji.at(-1)!);
    const grid = container.querySelector(".support-emoji-grid") as HTMLElement;
    const firstRow = Math.floor((rows * 39 - 28) / 39) - 2;
    expect(grid.style.top).toBe(`${firstRow * 39}px`);
    expect(drawn[0]?.textContent).toBe(first.emoji[firstRow * 8]!);
  });

  it("shows a chosen category from its top, with its label as heading", () => {
    const { container } = render(<EmojiPicker onPick={() => {}} onBack={() => {}} />);
    scrollTo(container, 2000);
    fireEvent.click(screen.getByRole("button", { name: "旗帜" }));
    expect(screen.getByRole("button", { name: "旗帜" }).getAttribute("aria-pressed")).toBe("true");
    expect((container.querySelector(".support-emoji-scroll") as HTMLElement).scrollTop).toBe(0);
    expect(container.querySelector(".support-emoji-heading")?.textContent).toBe("旗帜");
    const flags = EMOJI_CATEGORIES.find((category) => category.id === "flags")!;
    expect(emojiButtons(container)[0]?.textContent).toBe(flags.emoji[0]!);
  });

  it("marks the selected emoji, picks, and goes back", () => {
    const onPick = vi.fn();
    const onBack = vi.fn();
    render(<EmojiPicker selected="😀" onPick={onPick} onBack={onBack} />);
    expect(screen.getByRole("button", { name: "回应 😀" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "回应 😃" }).getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "回应 😃" }));
    expect(onPick).toHaveBeenCalledWith("😃");
    fireEvent.click(screen.getByRole("button", { name: "返回快捷表情" }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it("closes an in-page menu with Escape after a pick, but not inside the shell", () => {
    const escapes = vi.fn();
    const listener = (event: KeyboardEvent) => {
      if (event.key === "Escape") escapes();
    };
    document.addEventListener("keydown", listener);
    const { unmount } = render(<EmojiPicker onPick={() => {}} onBack={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "回应 😀" }));
    expect(escapes).toHaveBeenCalledTimes(1);
    unmount();

    restore = installBridge(createBridge(createFakeBackend().transport, { insideShell: true, label: "support-player-menu-cached", endpoint: SHELL_ENDPOINT }));
    render(<EmojiPicker onPick={() => {}} onBack={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "回应 😀" }));
    expect(escapes).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", listener);
  });
});
