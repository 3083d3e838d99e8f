// The frame loop of the page's drawings. A drawing costs a core's share for every frame it paints,
// so frames run only while the document is visible and the drawing's element is on screen; when
// motion is unwanted it paints one frame and then only when asked to (a resize, new input).
//
// A drawing may paint at a rate of its own below the display's: its frames then fall on the
// multiples of its interval on the page's clock, so drawings whose rates divide one another paint
// in the same animation frame and the page is composited once for all of them.
//
// With a GPU the drawings paint every animation frame at full resolution; drawn in software they
// paint far less (see DrawingProfile).

export interface Frames {
  // Paint one more frame, also when still; for changes that leave the last picture stale.
  invalidate(): void;
  stop(): void;
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// When a drawing painting `fps` frames a second paints next after a frame at `now`: a multiple of
// its interval on the page's clock, so drawings of dividing rates meet; the first more than half an
// interval on, as timers fire a little early or late.
export function nextFrameTime(now: number, fps: number): number {
  const interval = 1000 / fps;
  return (Math.floor(now / interval + 0.5) + 1) * interval;
}

// How the page's drawings pace themselves. With a GPU they paint every animation frame at full
// resolution. Drawn in software (no GPU, or a GPU the browser does not use), every pixel of every
// frame, and every composite of the page a frame causes, costs processor time: the power button's
// electricity paints six frames a second at half resolution, so its strands still wander and
// spark, and the colour bands, which cover the window and drift only over tens of seconds, are
// drawn once, as they are when the user asks for reduced motion.
export interface DrawingProfile {
  software: boolean;
  // Frames a second of the power button's electricity (undefined: every animation frame).
  electricFps?: number;
  // The share of the display's resolution each drawing draws at.
  electricResolution: number;
  bandsResolution: number;
  // The bands drawn once and then only when their size changes.
  bandsStill: boolean;
}

export const GPU_PROFILE: DrawingProfile = {
  software: false,
  electricResolution: 1,
  bandsResolution: 1,
  bandsStill: false,
};
export const SOFTWARE_PROFILE: DrawingProfile = {
  software: true,
  electricFps: 6,
  electricResolution: 0.5,
  bandsResolution: 1,
  bandsStill: true,
};

// A probe draw of 512 x 512 pixels, 32 rounds of trigonometry each, takes a GPU well under a
// millisecond and a software renderer several (tens with one thread).
const PROBE_SIZE = 512;
const SOFTWARE_PROBE_MS = 3;
const PROBE_FRAGMENT = `#version 300 es
precision highp float;
uniform float uSeed;
out vec4 colour;
void main() {
  vec2 p = gl_FragCoord.xy / 64.0 + uSeed;
  for (int i = 0; i < 32; i++) p = vec2(sin(p.y * 1.7 + p.x), cos(p.x * 1.3 - p.y));
  colour = vec4(p * 0.5 + 0.5, 0.0, 1.0);
}`;
const PROBE_VERTEX = `#version 300 es
in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }`;
// Renderers that draw on the processor, by the name a browser that tells it gives (WebKit does
// not: it names every renderer alike, and the probe's time decides there).
const SOFTWARE_RENDERERS = /swiftshader|llvmpipe|softpipe|lavapipe|software|basic render|\bwarp\b/i;

// Whether a renderer of this name (null: not told) whose probe draw took `probeMs` draws in software.
export function drawsOnProcessor(renderer: string | null, probeMs: number): boolean {
  return (renderer !== null && SOFTWARE_RENDERERS.test(renderer)) || probeMs > SOFTWARE_PROBE_MS;
}

// Asks the renderer's name and times one probe draw on a canvas of its own; false without WebGL 2
// (the drawings draw nothing then).
function drawsInSoftware(): boolean {
  const canvas = document.createElement("canvas");
  canvas.width = PROBE_SIZE;
  canvas.height = PROBE_SIZE;
  const gl = canvas.getContext("webgl2", { antialias: false, alpha: false, depth: false });
  if (!gl) return false;
  try {
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) ?? "") : null;
    if (drawsOnProcessor(renderer, 0)) return true;
    const shader = (type: number, source: string) => {
      const made = gl.createShader(type)!;
      gl.shaderSource(made, source);
      gl.compileShader(made);
      return made;
    };
    const program = gl.createProgram()!;
    gl.attachShader(program, shader(gl.VERTEX_SHADER, PROBE_VERTEX));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, PROBE_FRAGMENT));
    gl.bindAttribLocation(program, 0, "position");
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return false;
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    const pixel = new Uint8Array(4);
    // Reading a pixel back waits for the draw to be done. The first draw, of one pixel, compiles
    // the program and is not timed.
    gl.viewport(0, 0, 1, 1);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    gl.viewport(0, 0, PROBE_SIZE, PROBE_SIZE);
    gl.uniform1f(gl.getUniformLocation(program, "uSeed"), 1);
    const started = performance.now();
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return drawsOnProcessor(renderer, performance.now() - started);
  } finally {
    gl.getExtension("WEBGL_lose_context")?.loseContext();
  }
}

let profile: DrawingProfile | undefined;

// The profile for this page, measured the first time a drawing asks.
export function drawingProfile(): DrawingProfile {
  profile ??= drawsInSoftware() ? SOFTWARE_PROFILE : GPU_PROFILE;
  return profile;
}

// `fps` undefined: every animation frame.
export function startFrames(target: Element, paint: (now: number) => void, still: boolean, fps?: number): Frames {
  let request = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let onScreen = typeof IntersectionObserver !== "function";
  let pending = true; // a frame asked for (the first, or after invalidate) not painted yet
  const visible = () => document.visibilityState !== "hidden";

  const tick = (now: number) => {
    request = 0;
    pending = false;
    paint(now);
    schedule();
  };
  const schedule = () => {
    if (stopped || request || timer !== undefined || !visible() || !onScreen || (still && !pending)) return;
    if (fps === undefined || pending) {
      request = requestAnimationFrame(tick);
      return;
    }
    const now = performance.now();
    timer = setTimeout(() => {
      timer = undefined;
      if (!stopped && visible() && onScreen) request = requestAnimationFrame(tick);
    }, nextFrameTime(now, fps) - now);
  };
  const unschedule = () => {
    if (request) cancelAnimationFrame(request);
    request = 0;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const changed = () => (visible() && onScreen ? schedule() : unschedule());

  const observer =
    typeof IntersectionObserver === "function"
      ? new IntersectionObserver((entries) => {
          onScreen = entries[entries.length - 1]!.isIntersecting;
          changed();
        })
      : null;
  observer?.observe(target);
  document.addEventListener("visibilitychange", changed);
  schedule();

  return {
    invalidate() {
      pending = true;
      if (timer !== undefined) {
        clearTimeout(timer);
        timer = undefined;
      }
      schedule();
    },
    stop() {
      stopped = true;
      unschedule();
      observer?.disconnect();
      document.removeEventListener("visibilitychange", changed);
    },
  };
}

// What the page shows of a drawing rendered with WebGL: a 2D canvas the drawing's frames are
// copied into. A WebGL canvas on the page makes the web view's compositor take its buffer afresh
// for every frame the page composites, whatever changed, which under a software renderer costs
// far more than the drawing itself; a 2D canvas is composited as a picture that changes only when
// a frame is copied in.
export interface Presenter<View extends HTMLElement = HTMLElement> {
  // The element to put on the page.
  readonly view: View;
  // Sizes the shown picture to the rendering canvas's drawing buffer.
  resize(width: number, height: number): void;
  // Copies the rendering canvas's last frame in (right after it was drawn, in the same task).
  present(source: HTMLCanvasElement): void;
  // Lets go of the picture's memory at once rather than when the page next collects its garbage,
  // which a page left hidden in the tray may not do for a long while.
  release(): void;
}

// Lets go of a canvas's drawing buffer at once (see Presenter.release).
export function releaseCanvas(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}

export function makePresenter(): Presenter<HTMLCanvasElement> | null {
  const view = document.createElement("canvas");
  view.style.display = "block";
  view.style.width = "100%";
  view.style.height = "100%";
  const context = view.getContext("2d");
  if (!context) return null;
  return {
    view,
    resize(width, height) {
      const w = Math.max(1, Math.round(width));
      const h = Math.max(1, Math.round(height));
      if (view.width !== w) view.width = w;
      if (view.height !== h) view.height = h;
    },
    present(source) {
      context.clearRect(0, 0, view.width, view.height);
      context.drawImage(source, 0, 0, view.width, view.height);
    },
    release() {
      releaseCanvas(view);
    },
  };
}

// A drawing that paints one frame and then stays as it is (see DrawingProfile) is shown as an
// image: it becomes part of the page's painted content, where even a canvas that no longer
// changes would still be taken afresh at its full size for every frame the page composites.
export function makePicturePresenter(): Presenter<HTMLImageElement> {
  const view = document.createElement("img");
  view.alt = "";
  view.style.display = "block";
  view.style.width = "100%";
  view.style.height = "100%";
  return {
    view,
    resize() {},
    present(source) {
      view.src = source.toDataURL("image/png");
    },
    release() {
      view.removeAttribute("src");
    },
  };
}
