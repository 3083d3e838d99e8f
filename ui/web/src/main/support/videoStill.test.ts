import { describe, expect, it } from "vitest";
import {
  readVideo,
  readVideoInTurn,
  remainingClock,
  stillSize,
  trayDuration,
  watchVideoReading,
  type StillCanvas,
  type StillMakers,
  type StillState,
  type StillVideo,
  type VideoReading,
} from "./videoStill";

class FakeVideo extends EventTarget implements StillVideo {
  muted = false;
  preload = "";
  src = "";
  loads = 0;
  attributes = new Map<string, string>();
  constructor(
    public videoWidth = 1920,
    public videoHeight = 1080,
    public duration = 3,
  ) {
    super();
  }
  setAttribute(name: string, value: string) {
    this.attributes.set(name, value);
  }
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
  load() {
    this.loads += 1;
  }
}

class FakeCanvas implements StillCanvas {
  width = 0;
  height = 0;
  drawn: unknown[][] = [];
  asked: [string, number][] = [];
  constructor(private readonly tainted = false) {}
  getContext() {
    return { drawImage: (...args: unknown[]) => void this.drawn.push(args) };
  }
  toDataURL(type: string, quality: number) {
    this.asked.push([type, quality]);
    if (this.tainted) throw new DOMException("tainted", "SecurityError");
    return `data:${type};base64,STILL${this.width}x${this.height}`;
  }
}

function makers(video: FakeVideo, canvas = new FakeCanvas()): StillMakers & { video(): FakeVideo; canvas(): FakeCanvas } {
  return { video: () => video, canvas: () => canvas };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("video clocks", () => {
  it("writes the time left inline with two-digit minutes and the tray's length with minutes as they are", () => {
    const cases: [number, string, string][] = [
      [0, "00:00", "0:00"],
      [3.9, "00:03", "0:03"],
      [59.999, "00:59", "0:59"],
      [65, "01:05", "1:05"],
      [600, "10:00", "10:00"],
      [4500, "75:00", "75:00"],
      [-2, "00:00", "0:00"],
      [Number.NaN, "00:00", "0:00"],
      [Number.POSITIVE_INFINITY, "00:00", "0:00"],
    ];
    for (const [seconds, left, tray] of cases) {
      expect(remainingClock(seconds), String(seconds)).toBe(left);
      expect(trayDuration(seconds), String(seconds)).toBe(tray);
    }
  });
});

describe("a video's still", () => {
  it("is at most 560 pixels wide and keeps the video's proportions", () => {
    expect(stillSize(1920, 1080)).toEqual({ width: 560, height: 315 });
    expect(stillSize(64, 48)).toEqual({ width: 64, height: 48 });
    expect(stillSize(4000, 2)).toEqual({ width: 560, height: 1 });
    expect(stillSize(0, 0)).toBeNull();
    expect(stillSize(640, Number.NaN)).toBeNull();
  });

  it("draws the first frame as a JPEG of quality 0.8, reports the length and lets the decoder go", async () => {
    const video = new FakeVideo();
    const canvas = new FakeCanvas();
    const reading = readVideo("data:video/webm;base64,AAAA", makers(video, canvas));
    expect(video).toMatchObject({ src: "data:video/webm;base64,AAAA", muted: true, preload: "auto" });
    video.dispatchEvent(new Event("loadeddata"));
    await expect(reading).resolves.toEqual({ still: "data:image/jpeg;base64,STILL560x315", duration: 3 });
    expect(canvas.drawn).toEqual([[video, 0, 0, 560, 315]]);
    expect(canvas.asked).toEqual([["image/jpeg", 0.8]]);
    expect(video.src).toBe("");
    expect(video.loads).toBe(1);
  });

  it("answers without a still or a length where the video withholds them, and fails when it cannot load", async () => {
    const cases: [string, FakeVideo, FakeCanvas, VideoReading][] = [
      ["a frame the canvas may not read back", new FakeVideo(), new FakeCanvas(true), { still: null, duration: 3 }],
      ["a video without a picture", new FakeVideo(0, 0), new FakeCanvas(), { still: null, duration: 3 }],
      ["a length the video does not know", new FakeVideo(64, 48, Number.POSITIVE_INFINITY), new FakeCanvas(), { still: "data:image/jpeg;base64,STILL64x48", duration: null }],
    ];
    for (const [what, video, canvas, expected] of cases) {
      const reading = readVideo("data:video/mp4;base64,AAAA", makers(video, canvas));
      video.dispatchEvent(new Event("loadeddata"));
      await expect(reading, what).resolves.toEqual(expected);
    }

    const broken = new FakeVideo();
    const failing = readVideo("data:video/mp4;base64,AAAA", makers(broken));
    broken.dispatchEvent(new Event("error"));
    await expect(failing).rejects.toThrow();
    expect(broken.src).toBe("");
    expect(broken.loads).toBe(1);
  });

  it("reads one video at a time, and a failed reading does not hold up the next", async () => {
    const first = new FakeVideo();
    const second = new FakeVideo(64, 48, 2);
    const a = readVideoInTurn(async () => "data:video/mp4;base64,AAAA", makers(first));
    const b = readVideoInTurn(async () => "data:video/webm;base64,BBBB", makers(second));
    await settle();
    expect(first.src).not.toBe("");
    expect(second.src).toBe("");
    first.dispatchEvent(new Event("error"));
    await expect(a).rejects.toThrow();
    await settle();
    expect(second.src).toBe("data:video/webm;base64,BBBB");
    second.dispatchEvent(new Event("loadeddata"));
    await expect(b).resolves.toEqual({ still: "data:image/jpeg;base64,STILL64x48", duration: 2 });
  });
});

describe("a thumbnail's still state", () => {
  const watch = (read: () => Promise<VideoReading>) => {
    const shown: StillState[] = [];
    const stop = watchVideoReading(read, (state) => shown.push(state));
    return { shown, stop };
  };

  it("reads first, then shows what was read or that the video cannot be read", async () => {
    const ready = watch(async () => ({ still: "data:image/jpeg;base64,X", duration: 3 }));
    const broken = watch(async () => Promise.reject(new Error("no decoder")));
    await settle();
    expect(ready.shown).toEqual([{ phase: "reading" }, { phase: "ready", reading: { still: "data:image/jpeg;base64,X", duration: 3 } }]);
    expect(broken.shown).toEqual([{ phase: "reading" }, { phase: "unreadable" }]);
  });

  it("drops an answer that comes after the thumbnail moved on", async () => {
    let answer: (reading: VideoReading) => void = () => undefined;
    const late = watch(() => new Promise<VideoReading>((resolve) => (answer = resolve)));
    late.stop();
    answer({ still: null, duration: 1 });
    await settle();
    expect(late.shown).toEqual([{ phase: "reading" }]);
  });
});
