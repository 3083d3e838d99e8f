import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setDocumentHidden } from "../../test/visibility";
import { ImageViewer } from "./ImageViewer";
import { formatMediaTime, nextPlaybackRate, setVolume, toggleMute } from "./mediaTime";
import { VideoPlayer } from "./VideoPlayer";

describe("media times and controls", () => {
  it.each([
    [0, "00:00"],
    [61.9, "01:01"],
    [75 * 60, "75:00"],
    [Number.POSITIVE_INFINITY, "00:00"],
    [Number.NaN, "00:00"],
    [-3, "00:00"],
  ])("%d s reads %s", (seconds, text) => {
    expect(formatMediaTime(seconds)).toBe(text);
  });

  it("cycles the rate from 1 through the list and back", () => {
    const seen: number[] = [];
    let rate = 1;
    for (let press = 0; press < 5; press++) seen.push((rate = nextPlaybackRate(rate)));
    expect(seen).toEqual([1.25, 1.5, 2, 0.5, 1]);
  });

  it("restores the last audible volume", () => {
    const muted = toggleMute(setVolume({ volume: 1, remembered: 1 }, 0.4));
    expect(muted.volume).toBe(0);
    expect(toggleMute(muted).volume).toBe(0.4);
    const dragged = setVolume(setVolume({ volume: 1, remembered: 1 }, 0.7), 0);
    expect(toggleMute(dragged).volume).toBe(0.7);
  });
});

function video(): HTMLVideoElement {
  return screen.getByLabelText("客服视频附件") as HTMLVideoElement;
}

function frame(container: HTMLElement): HTMLElement {
  return container.querySelector(".support-video-frame") as HTMLElement;
}

function setMedia(element: HTMLVideoElement, facts: { duration?: number; videoWidth?: number; videoHeight?: number }) {
  for (const [key, value] of Object.entries(facts)) Object.defineProperty(element, key, { configurable: true, value });
}

describe("VideoPlayer", () => {
  let play: ReturnType<typeof vi.spyOn>;
  let pause: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    setDocumentHidden(false);
    play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { configurable: true, value: false });
      this.dispatchEvent(new Event("play"));
      return Promise.resolve();
    });
    pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      Object.defineProperty(this, "paused", { configurable: true, value: true });
      this.dispatchEvent(new Event("pause"));
    });
  });

  it("stays transparent until the first frame, then reports ready once and takes the video's shape", () => {
    const onReady = vi.fn();
    const { container } = render(<VideoPlayer src="data:video/mp4;base64,AA==" onClose={() => {}} onReady={onReady} />);
    expect(frame(container).style.opacity).toBe("0");
    setMedia(video(), { duration: 75 * 60, videoWidth: 400, videoHeight: 300 });
    fireEvent.loadedMetadata(video());
    fireEvent.loadedData(video());
    fireEvent.playing(video());
    expect(frame(container).style.opacity).toBe("1");
    expect(frame(container).style.aspectRatio).toBe(`${4 / 3} / 1`);
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".support-video-duration")?.textContent).toBe("75:00");
    expect((screen.getByLabelText("播放进度") as HTMLInputElement).disabled).toBe(false);
  });

  it("shows 00:00 and a disabled progress bar for a duration that is not finite", () => {
    const { container } = render(<VideoPlayer src="blob" onClose={() => {}} />);
    setMedia(video(), { duration: Number.POSITIVE_INFINITY, videoWidth: 0, videoHeight: 0 });
    fireEvent.loadedMetadata(video());
    expect(container.querySelector(".support-video-duration")?.textContent).toBe("00:00");
    const progress = screen.getByLabelText("播放进度") as HTMLInputElement;
    expect(progress.disabled).toBe(true);
    expect(progress.max).toBe("1");
  });

  it("steps the rate button through the rates and sets the video's rate", () => {
    render(<VideoPlayer src="v" onClose={() => {}} />);
    const button = screen.getByRole("button", { name: "播放速度" });
    const shown: string[] = [];
    for (let press = 0; press < 5; press++) {
      fireEvent.click(button);
      shown.push(button.textContent ?? "");
    }
    expect(shown).toEqual(["1.25x", "1.5x", "2x", "0.5x", "1x"]);
    expect(video().playbackRate).toBe(1);
  });

  it("mutes and unmutes back to the volume that was set", () => {
    render(<VideoPlayer src="v" onClose={() => {}} />);
    const slider = screen.getByLabelText("音量") as HTMLInputElement;
    fireEvent.change(slider, { target: { value: "0.4" } });
    fireEvent.click(screen.getByRole("button", { name: "静音" }));
    expect(video().muted).toBe(true);
    expect(slider.value).toBe("0");
    fireEvent.click(screen.getByRole("button", { name: "取消静音" }));
    expect(slider.value).toBe("0.4");
    expect(video().volume).toBe(0.4);
    expect(video().muted).toBe(false);
  });

  it("toggles with the play button and Space, but not Space typed into a field", () => {
    render(
      <>
        <input aria-label="field" />
        <VideoPlayer src="v" onClose={() => {}} />
      </>,
    );
    Object.defineProperty(video(), "paused", { configurable: true, value: true });
    fireEvent.click(screen.getByRole("button", { name: "播放" }));
    expect(play).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "暂停" })).toBeTruthy();
    fireEvent.keyDown(window, { key: " " });
    expect(pause).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: " ", repeat: true });
    fireEvent.keyDown(screen.getByLabelText("field"), { key: " " });
    expect(play).toHaveBeenCalledTimes(1);
    expect(pause).toHaveBeenCalledTimes(1);
  });

  it("ignores a play the platform refuses", async () => {
    play.mockImplementation(() => Promise.reject(new DOMException("not allowed", "NotAllowedError")));
    render(<VideoPlayer src="v" onClose={() => {}} />);
    Object.defineProperty(video(), "paused", { configurable: true, value: true });
    fireEvent.click(screen.getByRole("button", { name: "播放" }));
    await act(async () => {});
    expect(screen.getByRole("button", { name: "播放" })).toBeTruthy();
  });

  it("pauses when the page is hidden and when it is removed", () => {
    const { unmount } = render(<VideoPlayer src="v" onClose={() => {}} />);
    Object.defineProperty(video(), "paused", { configurable: true, value: false });
    act(() => setDocumentHidden(true));
    expect(pause).toHaveBeenCalledTimes(1);
    setDocumentHidden(false);
    unmount();
    expect(pause).toHaveBeenCalledTimes(2);
  });

  it("closes on the backdrop, the video and the exit button, not inside the controls", () => {
    const onClose = vi.fn();
    const { container } = render(<VideoPlayer src="v" onClose={onClose} />);
    fireEvent.click(screen.getByRole("group", { name: "视频播放控件" }));
    fireEvent.click(frame(container));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector(".support-video-player")!);
    fireEvent.click(video());
    fireEvent.click(screen.getByRole("button", { name: "退出播放" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("reports a failing video", () => {
    const onError = vi.fn();
    render(<VideoPlayer src="v" onClose={() => {}} onError={onError} />);
    fireEvent.error(video());
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it("shows the controls while the pointer is over the video and hides them when the window loses focus", () => {
    const { container } = render(<VideoPlayer src="v" onClose={() => {}} />);
    vi.spyOn(video(), "getBoundingClientRect").mockReturnValue(DOMRect.fromRect({ x: 100, y: 100, width: 200, height: 100 }));
    const player = container.querySelector(".support-video-player")!;
    fireEvent.pointerMove(player, { clientX: 150, clientY: 150 });
    expect(frame(container).dataset.controlsVisible).toBe("true");
    fireEvent.pointerMove(player, { clientX: 10, clientY: 10 });
    expect(frame(container).dataset.controlsVisible).toBe("false");
    fireEvent.pointerMove(player, { clientX: 150, clientY: 150 });
    fireEvent.blur(window);
    expect(frame(container).dataset.controlsVisible).toBe("false");
  });
});

describe("ImageViewer", () => {
  it("shows the picture once loaded, in its own proportions", () => {
    const onReady = vi.fn();
    const { container } = render(<ImageViewer src="data:image/png;base64,AA==" name="shot.png" onClose={() => {}} onReady={onReady} />);
    const imageFrame = frame(container);
    expect(imageFrame.classList.contains("support-image-frame")).toBe(true);
    expect(imageFrame.style.opacity).toBe("0");
    const image = screen.getByAltText("shot.png") as HTMLImageElement;
    Object.defineProperty(image, "naturalWidth", { value: 800 });
    Object.defineProperty(image, "naturalHeight", { value: 400 });
    fireEvent.load(image);
    expect(imageFrame.style.opacity).toBe("");
    expect(imageFrame.style.aspectRatio).toBe("2 / 1");
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it("closes on the backdrop and the picture, and reports a failed load", () => {
    const onClose = vi.fn();
    const onError = vi.fn();
    const { container } = render(<ImageViewer src="x" name="x.png" onClose={onClose} onError={onError} />);
    fireEvent.click(frame(container));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector(".support-video-player")!);
    fireEvent.click(screen.getByAltText("x.png"));
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.error(screen.getByAltText("x.png"));
    expect(onError).toHaveBeenCalledTimes(1);
  });
});
