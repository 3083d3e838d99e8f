// Videos' first frames as stills, and the clocks shown over them. The page's policy takes pictures
// from data: addresses and media from data: or blob: ones, so a still is drawn in script: the
// video decodes in an element of its own, its first frame goes onto a canvas, and the canvas
// gives a JPEG data address that an <img> or a poster may show.

export const STILL_MAX_WIDTH = 560;
export const STILL_QUALITY = 0.8;

const twoDigits = (n: number) => String(n).padStart(2, "0");
const wholeSeconds = (seconds: number) => (Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0);

// The time left of an inline video: minutes and seconds, two digits each.
export function remainingClock(seconds: number): string {
  const whole = wholeSeconds(seconds);
  return `${twoDigits(Math.floor(whole / 60))}:${twoDigits(whole % 60)}`;
}

// A waiting video's length in the tray: minutes as they are, seconds in two digits.
export function trayDuration(seconds: number): string {
  const whole = wholeSeconds(seconds);
  return `${Math.floor(whole / 60)}:${twoDigits(whole % 60)}`;
}

// The still's size: the video's own, narrowed to `max` pixels with its proportions kept; null for
// a video without a picture.
export function stillSize(width: number, height: number, max = STILL_MAX_WIDTH): { width: number; height: number } | null {
  if (!(width > 0 && height > 0)) return null;
  const w = Math.min(max, Math.round(width));
  return { width: w, height: Math.max(1, Math.round((height * w) / width)) };
}

// What the still needs of a video element and of a canvas; the page passes real ones.
export interface StillVideo extends EventTarget {
  muted: boolean;
  preload: string;
  src: string;
  readonly videoWidth: number;
  readonly videoHeight: number;
  readonly duration: number;
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
  load(): void;
}

export interface StillCanvas {
  width: number;
  height: number;
  getContext(kind: "2d"): { drawImage(source: never, x: number, y: number, w: number, h: number): void } | null;
  toDataURL(type: string, quality: number): string;
}

export interface VideoReading {
  // A JPEG data address of the first frame; null when the frame could not be drawn or read back.
  still: string | null;
  // In seconds; null when the video does not know its length.
  duration: number | null;
}

// Draws the frame `video` shows now; null when it has no picture or its pixels may not be read.
export function drawStill(video: StillVideo, canvas: StillCanvas): string | null {
  const size = stillSize(video.videoWidth, video.videoHeight);
  const context = size && canvas.getContext("2d");
  if (!size || !context) return null;
  canvas.width = size.width;
  canvas.height = size.height;
  try {
    context.drawImage(video as never, 0, 0, size.width, size.height);
    const still = canvas.toDataURL("image/jpeg", STILL_QUALITY);
    return still.startsWith("data:image/") ? still : null;
  } catch {
    // A canvas the frame tainted refuses to be read; the video then shows without a still.
    return null;
  }
}

export interface StillMakers {
  video(): StillVideo;
  canvas(): StillCanvas;
}

const pageMakers: StillMakers = {
  video: () => document.createElement("video"),
  canvas: () => document.createElement("canvas"),
};

// Reads `src` in an element of its own: resolves once the first frame is decoded, rejects when the
// element cannot load the video. The element lets its decoder go either way.
export function readVideo(src: string, makers: StillMakers = pageMakers): Promise<VideoReading> {
  const video = makers.video();
  return new Promise<VideoReading>((resolve, reject) => {
    const finish = () => {
      video.removeEventListener("loadeddata", loaded);
      video.removeEventListener("error", failed);
      video.removeAttribute("src");
      video.load();
    };
    const loaded = () => {
      const duration = Number.isFinite(video.duration) && video.duration > 0 ? video.duration : null;
      const still = drawStill(video, makers.canvas());
      finish();
      resolve({ still, duration });
    };
    const failed = () => {
      finish();
      reject(new Error("the video cannot be read"));
    };
    video.addEventListener("loadeddata", loaded);
    video.addEventListener("error", failed);
    video.muted = true;
    video.preload = "auto";
    video.setAttribute("playsinline", "");
    video.src = src;
  });
}

// Readings run one after another: a tray of many videos decodes one first frame at a time.
let queue: Promise<unknown> = Promise.resolve();

export function readVideoInTurn(src: () => Promise<string>, makers?: StillMakers): Promise<VideoReading> {
  const turn = queue.then(async () => readVideo(await src(), makers));
  queue = turn.catch(() => undefined);
  return turn;
}

// A thumbnail's state while its video is read: reading at first, then ready with what was read or
// unreadable. An answer that comes after the thumbnail moved on to another video is dropped.
export type StillState = { phase: "reading" } | { phase: "ready"; reading: VideoReading } | { phase: "unreadable" };

export function watchVideoReading(read: () => Promise<VideoReading>, show: (state: StillState) => void): () => void {
  let current = true;
  show({ phase: "reading" });
  read().then(
    (reading) => current && show({ phase: "ready", reading }),
    () => current && show({ phase: "unreadable" }),
  );
  return () => {
    current = false;
  };
}
