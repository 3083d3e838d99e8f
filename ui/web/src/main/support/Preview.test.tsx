// The preview dialog's media: they grow out of their copy in the chat and shrink back into it
// before the dialog goes, and stand still when the system asks for reduced motion.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreferencesProvider } from "../../preferences/PreferencesProvider";
import { PreviewDialog, type PreviewRequest } from "./Preview";

const PICTURE = "data:image/png;base64,iVBORw0KGgo=";
const ORIGIN = { left: 10, top: 20, width: 40, height: 20 };

describe("the preview dialog's motion", () => {
  let played: { transforms: unknown[]; duration: unknown; finish(): void }[];
  let reduced: boolean;

  beforeEach(() => {
    played = [];
    reduced = false;
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query.includes("reduce") && reduced, addEventListener() {}, removeEventListener() {} }));
    // jsdom neither lays out nor animates: the frame gets a size and animations wait for the test.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => DOMRect.fromRect({ x: 100, y: 100, width: 400, height: 200 }));
    Object.defineProperty(HTMLElement.prototype, "animate", {
      configurable: true,
      value(keyframes: Keyframe[], options: KeyframeAnimationOptions) {
        let finish = () => {};
        const finished = new Promise<void>((resolve) => (finish = resolve));
        played.push({ transforms: keyframes.map((k) => k.transform), duration: options.duration, finish: () => finish() });
        return { finished };
      },
    });
  });
  afterEach(() => {
    delete (HTMLElement.prototype as { animate?: unknown }).animate;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const open = (request: Partial<PreviewRequest> = {}) => {
    const onClose = vi.fn();
    const full: PreviewRequest = { kind: "image", name: "截图.png", src: PICTURE, origin: ORIGIN, onSave: () => undefined, ...request };
    render(
      <PreferencesProvider>
        <PreviewDialog request={full} onClose={onClose} />
      </PreferencesProvider>,
    );
    // The picture has loaded: its frame has a size to grow to.
    const image = screen.getByRole("img", { name: "截图.png" });
    Object.defineProperty(image, "naturalWidth", { value: 2 });
    Object.defineProperty(image, "naturalHeight", { value: 1 });
    fireEvent.load(image);
    return onClose;
  };

  it("grows the picture out of its copy, and shrinks it back before the dialog closes", async () => {
    const onClose = open();
    expect(played.map((p) => [p.duration, p.transforms[1]])).toEqual([[160, "none"]]);
    expect(played[0]!.transforms[0]).toMatch(/^translate\(.+\) scale\(.+\)$/);

    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(played.map((p) => [p.duration, p.transforms[0]])).toEqual([[160, expect.any(String)], [180, "none"]]);
    // A second close while it shrinks starts nothing more.
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(played).toHaveLength(2);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => played[1]!.finish());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["reduced motion", { origin: ORIGIN }, true],
    ["no copy to come from", { origin: null }, false],
  ])("stands still and closes at once with %s", (_case, request, reduce) => {
    reduced = reduce;
    const onClose = open(request);
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(played).toEqual([]);
  });
});
