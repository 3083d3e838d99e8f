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
  readyState = 0;
  preload = "";
  src = "";
  loads = 0;
  seeks: number[] = [];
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
  // As an element does: without a source, loading again forgets the video.
  load() {
    this.loads += 1;
    if (this.src === "") Object.assign(this, { readyState: 0, videoWidth: 0, videoHeight: 0, duration: Number.NaN });
  }
  // As an element does, a seek ends with "seeked" after the script that asked for it.
  get currentTime() {
    return this.seeks.at(-1) ?? 0;
  }
  set currentTime(time: number) {
    this.seeks.push(time);
    setTimeout(() => this.dispatchEvent(new Event("seeked")), 0);
  }
  // The element reaches HAVE_CURRENT_DATA and says so.
  loaded() {
    this.readyState = 2;
    this.dispatchEvent(new Event("loadeddata"));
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

function makers(video: FakeVideo, canvas = new FakeCanvas()): { makers: StillMakers } {
  return { makers: { video: () => video, canvas: () => canvas } };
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
    video.loaded();
    await expect(reading).resolves.toEqual({ still: "data:image/jpeg;base64,STILL560x315", duration: 3 });
    expect(canvas.drawn).toEqual([[video, 0, 0, 560, 315]]);
    // Drawn once the seek to the first frame has ended, not at "loadeddata".
    expect(video.seeks).toEqual([0]);
    expect(canvas.asked).toEqual([["image/jpeg", 0.8]]);
    expect(video.src).toBe("");
    expect(video.loads).toBe(1);
  });

  it("answers without a still or a length where the video withholds them, and fails when it cannot load", async () => {
    const cases: [string, FakeVideo, FakeCanvas, VideoReading][] = [
      ["a frame the canvas may not read back", new FakeVideo(), new FakeCanvas(true), { still: null, duration: 3 }],
      ["a length the video does not know", new FakeVideo(64, 48, Number.POSITIVE_INFINITY), new FakeCanvas(), { still: "data:image/jpeg;base64,STILL64x48", duration: null }],
    ];
    for (const [what, video, canvas, expected] of cases) {
      const reading = readVideo("data:video/mp4;base64,AAAA", makers(video, canvas));
      video.loaded();
      await expect(reading, what).resolves.toEqual(expected);
    }

    const broken = new FakeVideo();
    const failing = readVideo("data:video/mp4;base64,AAAA", makers(broken));
    broken.dispatchEvent(new Event("error"));
    await expect(failing).rejects.toThrow();
    expect(broken.src).toBe("");
    expect(broken.loads).toBe(1);
  });

  it("waits for a picture size that comes after the data, and ends a reading whose picture never comes when told", async () => {
    const late = new FakeVideo(0, 0, 3);
    const lengths: (number | null)[] = [];
    let answered = false;
    const reading = readVideo("data:video/webm;base64,AAAA", { ...makers(late), onLoaded: (d) => lengths.push(d) });
    void reading.then(() => (answered = true));
    late.loaded();
    await settle();
    expect(lengths).toEqual([3]);
    expect(answered).toBe(false);
    late.videoWidth = 64;
    late.videoHeight = 48;
    late.dispatchEvent(new Event("resize"));
    await expect(reading).resolves.toEqual({ still: "data:image/jpeg;base64,STILL64x48", duration: 3 });
    expect(lengths).toEqual([3]);

    const sound = new FakeVideo(0, 0, 5);
    const stop = new AbortController();
    const never = readVideo("data:video/webm;base64,AAAA", { ...makers(sound), signal: stop.signal });
    sound.loaded();
    stop.abort();
    await expect(never).rejects.toThrow();
    expect(sound.src).toBe("");
    expect(sound.loads).toBe(1);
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
    second.loaded();
    await expect(b).resolves.toEqual({ still: "data:image/jpeg;base64,STILL64x48", duration: 2 });
  });

  it("lets the next video load once one has loaded, though its picture has not come yet", async () => {
    const pictureless = new FakeVideo(0, 0, 4);
    const next = new FakeVideo(64, 48, 2);
    void readVideoInTurn(async () => "data:video/webm;base64,AAAA", makers(pictureless)).catch(() => undefined);
    const b = readVideoInTurn(async () => "data:video/webm;base64,BBBB", makers(next));
    await settle();
    expect(next.src).toBe("");
    pictureless.loaded();
    await settle();
    expect(next.src).toBe("data:video/webm;base64,BBBB");
    next.loaded();
    await expect(b).resolves.toEqual({ still: "data:image/jpeg;base64,STILL64x48", duration: 2 });
  });
});

describe("a thumbnail's still state", () => {
  const watch = (read: Parameters<typeof watchVideoReading>[0]) => {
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

  it("shows the length once the data is there, before the still", async () => {
    let answer: (reading: VideoReading) => void = () => undefined;
    const slow = watch(({ onLoaded }) => {
      onLoaded(3);
      return new Promise<VideoReading>((resolve) => (answer = resolve));
    });
    expect(slow.shown).toEqual([{ phase: "reading" }, { phase: "loaded", duration: 3 }]);
    answer({ still: "data:image/jpeg;base64,X", duration: 3 });
    await settle();
    expect(slow.shown.at(-1)).toEqual({ phase: "ready", reading: { still: "data:image/jpeg;base64,X", duration: 3 } });
  });

  it("ends the reading when the thumbnail moves on, and drops what comes after", async () => {
    let answer: (reading: VideoReading) => void = () => undefined;
    let signal: AbortSignal | undefined;
    let loaded: (duration: number | null) => void = () => undefined;
    const late = watch((hooks) => {
      ({ signal, onLoaded: loaded } = hooks);
      return new Promise<VideoReading>((resolve) => (answer = resolve));
    });
    late.stop();
    expect(signal?.aborted).toBe(true);
    loaded(1);
    answer({ still: null, duration: 1 });
    await settle();
    expect(late.shown).toEqual([{ phase: "reading" }]);
  });
});
