import { act, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setDocumentHidden } from "../../test/visibility";
import { AccelerationBackground } from "./AccelerationBackground";
import { bandColours } from "./colorBends";
import { ElectricOutline } from "./ElectricOutline";

// jsdom has no WebGL at all: the page's drawings must then show nothing and keep the page whole.
describe("drawings without WebGL", () => {
  it("leave the electric outline's block empty and the band layer with only its fill", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    document.documentElement.setAttribute("data-theme", "dark");
    const { container } = render(
      <>
        <AccelerationBackground />
        <ElectricOutline className="power-electric" />
      </>,
    );
    // The band module has loaded and found no WebGL to draw with.
    await act(() => import("./colorBends"));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(container.querySelector(".acceleration-background")).not.toBeNull();
    expect(container.querySelector(".color-bends-container")).not.toBeNull();
    expect(container.querySelectorAll("canvas")).toHaveLength(0);
    expect(container.querySelector(".electric-logo.power-electric")?.childElementCount).toBe(0);
  });
});

// Stands in for the drawing of the bands and lists each one mounted, oldest first.
async function recordMountedBands(): Promise<{ dispose: ReturnType<typeof vi.fn> }[]> {
  const mounted: { dispose: ReturnType<typeof vi.fn> }[] = [];
  const colorBends = await import("./colorBends");
  vi.spyOn(colorBends, "mountColorBends").mockImplementation(() => {
    const bands = { update: vi.fn(), dispose: vi.fn() };
    mounted.push(bands);
    return bands;
  });
  return mounted;
}

describe("the band layer", () => {
  afterEach(() => setDocumentHidden(false));

  it("mounts the bands in the dark theme only, following the document's theme both ways", async () => {
    const mounted = await recordMountedBands();
    document.documentElement.setAttribute("data-theme", "light");
    const { container } = render(<AccelerationBackground />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(mounted).toHaveLength(0);
    expect(container.querySelector(".color-bends-container")).toBeNull();

    act(() => document.documentElement.setAttribute("data-theme", "dark"));
    await waitFor(() => expect(mounted).toHaveLength(1));
    expect(container.querySelector(".color-bends-container")).not.toBeNull();

    act(() => document.documentElement.setAttribute("data-theme", "light"));
    await waitFor(() => expect(mounted[0]!.dispose).toHaveBeenCalled());
    expect(container.querySelector(".color-bends-container")).toBeNull();

    act(() => document.documentElement.setAttribute("data-theme", "dark"));
    await waitFor(() => expect(mounted).toHaveLength(2));
    expect(mounted[1]!.dispose).not.toHaveBeenCalled();
  });

  it("lets go of the bands while the window is hidden and draws them again when it shows", async () => {
    const mounted = await recordMountedBands();
    document.documentElement.setAttribute("data-theme", "dark");
    const { container } = render(<AccelerationBackground />);
    await waitFor(() => expect(mounted).toHaveLength(1));

    act(() => setDocumentHidden(true));
    await waitFor(() => expect(mounted[0]!.dispose).toHaveBeenCalled());
    // The layer itself stays, so the page's layout is the same when the window comes back.
    expect(container.querySelector(".color-bends-container")).not.toBeNull();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(mounted).toHaveLength(1);

    act(() => setDocumentHidden(false));
    await waitFor(() => expect(mounted).toHaveLength(2));
    expect(mounted[1]!.dispose).not.toHaveBeenCalled();
  });

  it("takes up to eight colours, drops empty ones and doubles the digits of short ones", () => {
    const ten = ["#111111", "#222", "", "#333333", "#444444", "#555555", "#666666", "#777777", "#888888", "#999999", "#aaaaaa"];
    const colours = bandColours(ten);
    expect(colours).toHaveLength(8);
    expect(colours[0]).toEqual([0x11 / 255, 0x11 / 255, 0x11 / 255]);
    expect(colours[1]).toEqual(bandColours(["#222222"])[0]);
    expect(colours[7]).toEqual(bandColours(["#888888"])[0]);
  });
});
