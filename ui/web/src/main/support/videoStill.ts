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
  readonly readyState: number;
  preload: string;
  src: string;
  readonly videoWidth: number;
  readonly videoHeight: number;
  readonly duration: number;
  currentTime: number;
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

export interface ReadingHooks {
  makers?: StillMakers;
  // Ends the reading: the element lets its decoder go and the answer is a rejection.
  signal?: AbortSignal;
  // Called once the element holds the video's data, with its length; the picture's size may come
  // after that (WebKit's GStreamer player can learn it only after "loadeddata").
  onLoaded?: (duration: number | null) => void;
}

// The elements reading now. Nothing else holds an element outside the document, and one that is
// collected while it loads never answers.
const reading = new Set<StillVideo>();

const lengthOf = (video: StillVideo) => (Number.isFinite(video.duration) && video.duration > 0 ? video.duration : null);

// Reads `src` in an element of its own: resolves once the first frame can be drawn, rejects when the
// element cannot load the video or the reading is ended. The element lets its decoder go either way.
export function readVideo(src: string, { makers = pageMakers, signal, onLoaded }: ReadingHooks = {}): Promise<VideoReading> {
  if (signal?.aborted) return Promise.reject(new Error("the reading was ended"));
  const video = makers.video();
  reading.add(video);
  return new Promise<VideoReading>((resolve, reject) => {
    let loaded = false;
    let seeking = false;
    const finish = () => {
      reading.delete(video);
      video.removeEventListener("loadeddata", attempt);
      video.removeEventListener("resize", attempt);
      video.removeEventListener("seeked", draw);
      video.removeEventListener("error", failed);
      signal?.removeEventListener("abort", ended);
      video.removeAttribute("src");
      video.load();
    };
    const draw = () => {
      if (video.readyState < 2) return;
      const answer = { still: drawStill(video, makers.canvas()), duration: lengthOf(video) };
      finish();
      resolve(answer);
    };
    const attempt = () => {
      // HAVE_CURRENT_DATA: the frame at the start is there.
      if (video.readyState < 2 || seeking) return;
      if (!loaded) {
        loaded = true;
        onLoaded?.(lengthOf(video));
      }
      if (!(video.videoWidth > 0 && video.videoHeight > 0)) return;
      // The element may count the first frame as there before its pixels are decoded: on a busy
      // machine Chromium then draws it black. A seek to the start ends ("seeked") only once the
      // frame at that time can be drawn.
      seeking = true;
      video.currentTime = 0;
    };
    const failed = () => {
      finish();
      reject(new Error("the video cannot be read"));
    };
    const ended = () => {
      finish();
      reject(new Error("the reading was ended"));
    };
    video.addEventListener("loadeddata", attempt);
    video.addEventListener("resize", attempt);
    video.addEventListener("seeked", draw);
    video.addEventListener("error", failed);
    signal?.addEventListener("abort", ended);
    video.muted = true;
    video.preload = "auto";
    video.setAttribute("playsinline", "");
    video.src = src;
  });
}

// Readings load one after another: a tray of many videos decodes one video's start at a time. A turn
// ends once its video has loaded (or failed), so a video whose picture never comes holds up no other.
let queue: Promise<unknown> = Promise.resolve();

export function readVideoInTurn(src: () => Promise<string>, hooks: ReadingHooks = {}): Promise<VideoReading> {
  let loaded: () => void = () => undefined;
  const turnEnds = new Promise<void>((resolve) => (loaded = resolve));
  const answer = queue.then(async () =>
    readVideo(await src(), {
      ...hooks,
      onLoaded: (duration) => {
        loaded();
        hooks.onLoaded?.(duration);
      },
    }),
  );
  queue = Promise.race([turnEnds, answer.catch(() => undefined)]);
  return answer;
}

// A thumbnail's state while its video is read: reading at first; loaded once the video's data is
// there; then ready with what was read, or unreadable. Stopping the watch ends the reading, and an
// answer that comes after it is dropped.
export type StillState =
  | { phase: "reading" }
  | { phase: "loaded"; duration: number | null }
  | { phase: "ready"; reading: VideoReading }
  | { phase: "unreadable" };

export function watchVideoReading(read: (hooks: Required<Pick<ReadingHooks, "signal" | "onLoaded">>) => Promise<VideoReading>, show: (state: StillState) => void): () => void {
  const stop = new AbortController();
  const current = () => !stop.signal.aborted;
  show({ phase: "reading" });
  read({ signal: stop.signal, onLoaded: (duration) => current() && show({ phase: "loaded", duration }) }).then(
    (reading) => current() && show({ phase: "ready", reading }),
    () => current() && show({ phase: "unreadable" }),
  );
  return () => stop.abort();
}
