import { describe, expect, it } from "vitest";
import { clipFromMessage, externalSupportOf, HIDDEN_CLIP, layoutClip, widgetAddress } from "./supportWidget";

const viewport = { width: 1000, height: 500 };
const layout = (bounds: unknown, view: unknown = viewport) => ({ type: "external-support-layout", bounds, viewport: view });

describe("external support widget", () => {
  it("is on only when the configuration says enabled true", () => {
    expect(externalSupportOf({ settings: { support: { external: { enabled: true, provider: "chat", key: "k" } } } })).toMatchObject({ enabled: true, provider: "chat" });
    expect(externalSupportOf({ settings: { support: { external: { enabled: "true" } } } })?.enabled).toBe(false);
    expect(externalSupportOf({ settings: { support: {} } })).toBeNull();
  });

  it("loads its page from the origin without a doubled slash", () => {
    expect(widgetAddress("https://api.example/")).toBe("https://api.example/api/client/support/external-widget?v=6");
  });

  it.each([
    ["a rectangle inside the window", { left: 800, top: 300, right: 950, bottom: 450 }, "inset(60% 5% 10% 80%)"],
    ["bounds wider than the window stop at its edges", { left: -50, top: -10, right: 1500, bottom: 900 }, "inset(0% 0% 0% 0%)"],
    ["a right edge left of the left edge is empty", { left: 600, top: 100, right: 200, bottom: 50 }, "inset(20% 40% 80% 60%)"],
    ["no bounds hides the frame", undefined, HIDDEN_CLIP],
  ])("%s", (_name, bounds, clip) => {
    expect(layoutClip(layout(bounds))).toBe(clip);
  });

  it.each([
    ["a bound that is not a number", layout({ left: "1", top: 0, right: 10, bottom: 10 })],
    ["an infinite bound", layout({ left: 0, top: 0, right: Infinity, bottom: 10 })],
    ["no viewport", layout({ left: 0, top: 0, right: 10, bottom: 10 }, null)],
    ["a zero-wide viewport", layout({ left: 0, top: 0, right: 10, bottom: 10 }, { width: 0, height: 10 })],
  ])("leaves the clip alone for %s", (_name, data) => {
    expect(layoutClip(data)).toBeNull();
  });

  it("counts a message only from the frame's window, the widget's origin and with the layout type", () => {
    const frame = {};
    const data = layout({ left: 0, top: 0, right: 1000, bottom: 500 });
    const origin = "https://api.example";
    expect(clipFromMessage({ source: frame, origin, data }, frame, `${origin}/`)).toBe("inset(0% 0% 0% 0%)");
    expect(clipFromMessage({ source: {}, origin, data }, frame, origin)).toBeNull();
    expect(clipFromMessage({ source: frame, origin: "https://evil.example", data }, frame, origin)).toBeNull();
    expect(clipFromMessage({ source: frame, origin, data: { ...data, type: "other" } }, frame, origin)).toBeNull();
    expect(clipFromMessage({ source: null, origin, data }, null, origin)).toBeNull();
  });
});
