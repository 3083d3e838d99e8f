import { describe, expect, it } from "vitest";
import { externalSupportOf, HIDDEN_INSET, insetFromMessage, layoutInset, toastsPlace, widgetAddress } from "./supportWidget";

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
    ["a rectangle inside the window", { left: 800, top: 300, right: 950, bottom: 450 }, { top: 60, right: 5, bottom: 10, left: 80 }],
    ["bounds wider than the window stop at its edges", { left: -50, top: -10, right: 1500, bottom: 900 }, { top: 0, right: 0, bottom: 0, left: 0 }],
    ["a right edge left of the left edge is empty", { left: 600, top: 100, right: 200, bottom: 50 }, { top: 20, right: 40, bottom: 80, left: 60 }],
    ["no bounds hides the frame", undefined, HIDDEN_INSET],
  ])("%s", (_name, bounds, inset) => {
    expect(layoutInset(layout(bounds))).toEqual(inset);
  });

  it.each([
    ["a bound that is not a number", layout({ left: "1", top: 0, right: 10, bottom: 10 })],
    ["an infinite bound", layout({ left: 0, top: 0, right: Infinity, bottom: 10 })],
    ["no viewport", layout({ left: 0, top: 0, right: 10, bottom: 10 }, null)],
    ["a zero-wide viewport", layout({ left: 0, top: 0, right: 10, bottom: 10 }, { width: 0, height: 10 })],
  ])("leaves the rectangle alone for %s", (_name, data) => {
    expect(layoutInset(data)).toBeNull();
  });

  it("counts a message only from the frame's window, the widget's origin and with the layout type", () => {
    const frame = {};
    const data = layout({ left: 0, top: 0, right: 1000, bottom: 500 });
    const origin = "https://api.example";
    expect(insetFromMessage({ source: frame, origin, data }, frame, `${origin}/`)).toEqual({ top: 0, right: 0, bottom: 0, left: 0 });
    expect(insetFromMessage({ source: {}, origin, data }, frame, origin)).toBeNull();
    expect(insetFromMessage({ source: frame, origin: "https://evil.example", data }, frame, origin)).toBeNull();
    expect(insetFromMessage({ source: frame, origin, data: { ...data, type: "other" } }, frame, origin)).toBeNull();
    expect(insetFromMessage({ source: null, origin, data }, null, origin)).toBeNull();
  });

  // A 1000 x 500 window: the toasts' corner is x 600..980, y 280..480.
  const inset = (left: number, top: number, right: number, bottom: number) => layoutInset(layout({ left, top, right, bottom }))!;
  it.each([
    ["hidden", HIDDEN_INSET, null],
    ["in the other corner", inset(20, 20, 200, 200), null],
    ["above the toasts' corner", inset(700, 20, 980, 260), null],
    ["a launcher in the corner, room above it", inset(904, 404, 980, 480), { right: 20, bottom: 108 }],
    ["an open panel in the corner, no room above it", inset(680, 120, 980, 480), { right: 332, bottom: 20 }],
  ])("places the toasts clear of a widget %s", (_name, widget, place) => {
    expect(toastsPlace(widget, 1000, 500)).toEqual(place);
  });
});
