import { clsx } from "clsx";
import { Mesh, Program, Renderer, Texture, Triangle } from "ogl";
import { useEffect, useRef } from "react";
import { MAX_RIPPLES, MAX_SPARKS, electricFragment, electricVertex } from "./electricShader";
import {
  drawingProfile,
  makePresenter,
  prefersReducedMotion,
  releaseCanvas,
  startFrames,
  type DrawingProfile,
  type Presenter,
} from "./frames";
import { ANALYSIS_SIZE, analyse, parseColour, startSpark, type Shape, type Spark } from "./outlineShape";
import { useDocumentVisible } from "../../components/ui/document-visibility";

export const DEFAULT_BOLT =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><path fill="#fff" d="M39 3 12 37h17l-4 24 27-34H35z"/></svg>',
  );

export interface ElectricOutlineProps {
  src?: string;
  color?: string;
  glowColor?: string;
  scale?: number;
  intensity?: number;
  glow?: number;
  thickness?: number;
  strands?: number;
  bend?: number;
  crackle?: number;
  arcs?: number;
  flicker?: number;
  fill?: number;
  speed?: number;
  interactive?: boolean;
  cursorIntensity?: number;
  cursorRadius?: number;
  theme?: "dark" | "light";
  onRender?: (canvas: HTMLCanvasElement) => void;
  className?: string;
}

type Inputs = Required<Omit<ElectricOutlineProps, "className" | "onRender">> & Pick<ElectricOutlineProps, "onRender">;

const DEFAULTS: Omit<Inputs, "onRender"> = {
  src: DEFAULT_BOLT,
  color: "#ecc7ff",
  glowColor: "#ad6dff",
  scale: 0.7,
  intensity: 1,
  glow: 1,
  thickness: 1.5,
  strands: 4,
  bend: 0.6,
  crackle: 1.5,
  arcs: 1,
  flicker: 0.6,
  fill: 0,
  speed: 2.5,
  interactive: true,
  cursorIntensity: 0.75,
  cursorRadius: 100,
  theme: "dark",
};

const MAX_DEVICE_PIXELS = 4_000_000;
// The longest step of the effect's time a frame takes at the display's rate.
const MAX_FRAME_STEP = 0.05;
// Draws the picture at ANALYSIS_SIZE on its longer side and analyses it; null when it has no shape.
async function loadShape(src: string): Promise<Shape | null> {
  const image = new Image();
  image.crossOrigin = "anonymous";
  image.src = src;
  await image.decode();
  const longer = Math.max(image.naturalWidth, image.naturalHeight, 1);
  const width = Math.max(2, Math.round((image.naturalWidth / longer) * ANALYSIS_SIZE));
  const height = Math.max(2, Math.round((image.naturalHeight / longer) * ANALYSIS_SIZE));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return null;
  context.drawImage(image, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height);
  releaseCanvas(canvas);
  return analyse(pixels);
}

interface Slot {
  field: Texture;
  glow: Texture;
  shape: Shape | null;
}

function emptySlot(ogl: Renderer["gl"]): Slot {
  const gl = ogl as unknown as WebGL2RenderingContext;
  const field = new Texture(ogl, {
    image: new Float32Array([1000]),
    width: 1,
    height: 1,
    format: gl.RED,
    internalFormat: gl.R16F,
    type: gl.FLOAT,
    generateMipmaps: false,
    minFilter: gl.LINEAR,
    magFilter: gl.LINEAR,
    flipY: false,
    unpackAlignment: 1,
  });
  const glow = new Texture(ogl, {
    image: new Float32Array([0, 0]),
    width: 1,
    height: 1,
    format: gl.RG,
    internalFormat: gl.RG16F,
    type: gl.FLOAT,
    generateMipmaps: false,
    minFilter: gl.LINEAR,
    magFilter: gl.LINEAR,
    flipY: false,
    unpackAlignment: 1,
  });
  return { field, glow, shape: null };
}

function load(slot: Slot, shape: Shape): void {
  slot.shape = shape;
  Object.assign(slot.field, { image: shape.field, width: shape.fieldWidth, height: shape.fieldHeight, needsUpdate: true });
  Object.assign(slot.glow, { image: shape.glow, width: shape.glowWidth, height: shape.glowHeight, needsUpdate: true });
}

const smooth = (x: number) => x * x * (3 - 2 * x);

// The running drawing of one mounted component; inputs are read afresh every frame.
class ElectricDrawing {
  private readonly renderer: Renderer;
  // Array uniforms are plain arrays: the library matches `name[0]` only against those.
  private readonly program: Program;
  private readonly mesh: Mesh;
  private slots: [Slot, Slot];
  private waiting: Shape | null = null;
  private morph = 1;
  private rise = 0;
  private time = 0;
  private last = -1;
  private started = -1;
  private width = 1;
  private height = 1;
  private pointer = { x: 0, y: 0, over: false };
  private spring = { x: 0, y: 0, vx: 0, vy: 0, power: 0 };
  private ripples: { x: number; y: number; time: number }[] = [];
  private burst: { x: number; y: number } | null = null;
  private sparks: Spark[] = [];
  private colour: number[] | null = null;
  private glowColour: number[] = [0, 0, 0];
  private ink = 0;
  private readonly cleanups: (() => void)[] = [];
  private readonly frames;

  constructor(
    private readonly container: HTMLElement,
    // The canvas the renderer draws in, off the page, and the one the page shows its frames in.
    private readonly canvas: HTMLCanvasElement,
    private readonly presenter: Presenter<HTMLCanvasElement>,
    private readonly inputs: () => Inputs,
    private readonly still: boolean,
    private readonly pace: DrawingProfile,
  ) {
    this.renderer = new Renderer({ canvas, webgl: 2, alpha: true, premultipliedAlpha: true, antialias: false, depth: false });
    const rgl = this.renderer.gl;
    rgl.clearColor(0, 0, 0, 0);
    this.slots = [emptySlot(rgl), emptySlot(rgl)];
    this.program = new Program(rgl, {
      vertex: electricVertex,
      fragment: electricFragment,
      depthTest: false,
      depthWrite: false,
      transparent: false,
      uniforms: {
        uField: { value: [this.slots[0].field, this.slots[1].field] },
        uGlow: { value: [this.slots[0].glow, this.slots[1].glow] },
        uMap: { value: new Array<number>(8).fill(0) },
        uSize: { value: new Array<number>(8).fill(1) },
        uResolution: { value: [1, 1] },
        uMorph: { value: 1 },
        uUnit: { value: 1 },
        uTime: { value: 0 },
        uPresence: { value: 0 },
        uHover: { value: [0, 0, 0] },
        uHoverRadius: { value: 1 },
        uRipples: { value: new Array<number>(4 * MAX_RIPPLES).fill(0) },
        uRippleBoost: { value: 0 },
        uFlash: { value: 0 },
        uColour: { value: [1, 1, 1] },
        uGlowColour: { value: [1, 1, 1] },
        uIntensity: { value: 1 },
        uGlowAmount: { value: 1 },
        uThickness: { value: 1 },
        uStrands: { value: 4 },
        uBend: { value: 0.6 },
        uCrackle: { value: 1.5 },
        uFlicker: { value: 0 },
        uFill: { value: 0 },
        uInk: { value: 0 },
        uSparkEnds: { value: new Array<number>(4 * MAX_SPARKS).fill(0) },
        uSparkShape: { value: new Array<number>(4 * MAX_SPARKS).fill(0) },
      },
    });
    this.mesh = new Mesh(rgl, { geometry: new Triangle(rgl), program: this.program });
    this.frames = startFrames(container, (now) => this.frame(now), still, pace.electricFps);
    this.resize();
    const observer = new ResizeObserver(() => this.resize());
    observer.observe(container);
    this.cleanups.push(() => observer.disconnect());
    this.listen("pointermove", (event) => {
      const box = container.getBoundingClientRect();
      this.pointer = { x: event.clientX - box.left, y: event.clientY - box.top, over: true };
    });
    const leave = () => (this.pointer.over = false);
    this.listen("pointerleave", leave);
    this.listen("pointercancel", leave);
    this.listen("pointerdown", (event) => {
      if (!this.inputs().interactive || this.still) return;
      const box = container.getBoundingClientRect();
      const x = event.clientX - box.left;
      const y = event.clientY - box.top;
      this.ripples = [...this.ripples, { x, y, time: this.clock() }].slice(-MAX_RIPPLES);
      this.burst = { x, y };
    });
  }

  private listen(type: "pointermove" | "pointerleave" | "pointercancel" | "pointerdown", handler: (event: PointerEvent) => void) {
    this.container.addEventListener(type, handler);
    this.cleanups.push(() => this.container.removeEventListener(type, handler));
  }

  private clock(): number {
    return this.last < 0 ? 0 : (this.last - this.started) / 1000;
  }

  private resize() {
    this.width = Math.max(1, this.container.clientWidth);
    this.height = Math.max(1, this.container.clientHeight);
    const dpr =
      Math.min(window.devicePixelRatio || 1, 2, Math.sqrt(MAX_DEVICE_PIXELS / (this.width * this.height))) *
      this.pace.electricResolution;
    this.renderer.dpr = dpr;
    this.renderer.setSize(this.width, this.height);
    this.presenter.resize(this.canvas.width, this.canvas.height);
    this.frames.invalidate();
  }

  offer(shape: Shape) {
    this.waiting = shape;
    this.frames.invalidate();
  }

  private fit(shape: Shape) {
    const { scale } = this.inputs();
    const fit = Math.max(0.0001, Math.min((this.width * scale) / shape.width, (this.height * scale) / shape.height));
    return {
      fit,
      ox: this.width / 2 - (shape.pad + shape.width / 2) * fit,
      oy: this.height / 2 - (shape.pad + shape.height / 2) * fit,
      unit: (Math.max(shape.width, shape.height) * fit) / 100,
    };
  }

  private frame(now: number) {
    const inputs = this.inputs();
    if (this.started < 0) this.started = now;
    // A frame advances at most 0.05 s, or one frame of its own rate when it paints fewer than
    // twenty a second, so the electricity keeps its speed.
    const step = Math.max(MAX_FRAME_STEP, this.pace.electricFps ? 1 / this.pace.electricFps : 0);
    const dt = this.last < 0 ? 0 : Math.min(Math.max((now - this.last) / 1000, 0), step);
    const first = this.last < 0;
    this.last = now;
    const clock = this.clock();
    const [current, previous] = this.slots;

    if (this.waiting && this.morph >= 1) {
      if (current.shape) {
        this.slots = [previous, current];
        this.morph = 0;
        this.sparks = [];
      }
      load(this.slots[0], this.waiting);
      this.waiting = null;
    } else if (this.morph < 1) {
      this.morph = Math.min(1, this.morph + dt / (this.waiting ? 0.3 : 1.6));
    }
    const shape = this.slots[0].shape;
    if (!shape) return;
    if (this.still) {
      // One picture that stays: the outline fully present, no morph in between.
      this.morph = 1;
      this.rise = 1;
    } else {
      this.rise = Math.min(1, this.rise + dt / 1.4);
    }
    const presence = smooth(this.rise);

    const place = this.fit(shape);
    const before = this.slots[1].shape ? this.fit(this.slots[1].shape) : place;
    const mm = smooth(this.morph);
    const unit = before.unit + (place.unit - before.unit) * mm;

    const spring = this.spring;
    const hovering = inputs.interactive && this.pointer.over;
    if (hovering && spring.power < 0.01) Object.assign(spring, { x: this.pointer.x, y: this.pointer.y, vx: 0, vy: 0 });
    // In steps of at most 0.05 s: a longer step would throw this stiff spring off.
    for (let left = dt; left > 0; left -= MAX_FRAME_STEP) {
      const h = Math.min(left, MAX_FRAME_STEP);
      spring.vx += ((this.pointer.x - spring.x) * 120 - spring.vx * 19) * h;
      spring.vy += ((this.pointer.y - spring.y) * 120 - spring.vy * 19) * h;
      spring.x += spring.vx * h;
      spring.y += spring.vy * h;
    }
    spring.power += ((hovering ? 1 : 0) - spring.power) * (1 - Math.exp(-dt / (hovering ? 0.3 : 0.55)));

    this.time += dt * inputs.speed * (this.still ? 0.2 : 1);
    const t = this.time;
    this.sparks = this.sparks.filter((spark) => t - spark.birth <= spark.life);

    const toShape = (x: number, y: number) => ({ x: (x - place.ox) / place.fit, y: (y - place.oy) / place.fit });
    const radius = Math.max(1, inputs.cursorRadius) / place.fit;
    if (this.burst && this.morph >= 1 && inputs.arcs > 0) {
      for (let attempt = 0; attempt < 3 && this.sparks.length < MAX_SPARKS; attempt++) {
        const spark = startSpark(shape, t, Math.random, { ...toShape(this.burst.x, this.burst.y), radius });
        if (spark) this.sparks.push(spark);
      }
    }
    this.burst = null;
    if (!this.still && presence > 0.8 && this.morph >= 1 && this.sparks.length < MAX_SPARKS) {
      const rate = dt * inputs.speed * inputs.arcs;
      if (Math.random() < 6 * rate * spring.power * inputs.cursorIntensity) {
        const spark = startSpark(shape, t, Math.random, { ...toShape(spring.x, spring.y), radius });
        if (spark) this.sparks.push(spark);
      } else if (Math.random() < 2.2 * rate) {
        const spark = startSpark(shape, t, Math.random);
        if (spark) this.sparks.push(spark);
      }
    }

    this.ripples = this.ripples.filter((ripple) => clock - ripple.time <= 2);
    let boost = 0;
    let flash = 0;
    const rippleValues = new Float32Array(4 * MAX_RIPPLES);
    this.ripples.forEach((ripple, i) => {
      const age = clock - ripple.time;
      boost = Math.max(boost, Math.exp(-1.7 * age));
      flash += Math.exp(-7 * age);
      rippleValues.set([ripple.x, ripple.y, age, 1], i * 4);
    });

    const wantColour = parseColour(inputs.color);
    const wantGlow = parseColour(inputs.glowColor);
    if (first || !this.colour) {
      this.colour = wantColour;
      this.glowColour = wantGlow;
      this.ink = inputs.theme === "light" ? 1 : 0;
    } else {
      const k = 1 - Math.exp(-dt / 0.35);
      this.colour = this.colour.map((c, i) => c + (wantColour[i]! - c) * k);
      this.glowColour = this.glowColour.map((c, i) => c + (wantGlow[i]! - c) * k);
      this.ink += ((inputs.theme === "light" ? 1 : 0) - this.ink) * (1 - Math.exp(-dt / 0.25));
    }

    const slotValues = (slot: Slot, at: ReturnType<ElectricDrawing["fit"]>) =>
      slot.shape
        ? { map: [at.ox, at.oy, at.fit, slot.shape.glowOffset], size: [slot.shape.fieldWidth, slot.shape.fieldHeight, slot.shape.glowWidth, slot.shape.glowHeight] }
        : { map: [0, 0, 1, 0], size: [1, 1, 1, 1] };
    const a = slotValues(this.slots[0], place);
    const b = slotValues(this.slots[1], before);
    const sparkEnds = new Float32Array(4 * MAX_SPARKS);
    const sparkShape = new Float32Array(4 * MAX_SPARKS);
    this.sparks.forEach((spark, i) => {
      const strength = Math.sin(Math.PI * Math.min(1, Math.max(0, (t - spark.birth) / spark.life))) * presence;
      sparkEnds.set(
        [place.ox + spark.sx * place.fit, place.oy + spark.sy * place.fit, place.ox + spark.ex * place.fit, place.oy + spark.ey * place.fit],
        i * 4,
      );
      sparkShape.set([spark.bow * place.fit, strength, spark.seed, 0], i * 4);
    });

    const u = this.program.uniforms;
    u.uField.value = [this.slots[0].field, this.slots[1].field];
    u.uGlow.value = [this.slots[0].glow, this.slots[1].glow];
    u.uMap.value = [...a.map, ...b.map];
    u.uSize.value = [...a.size, ...b.size];
    u.uResolution.value = [this.width, this.height];
    u.uMorph.value = this.morph;
    u.uUnit.value = unit;
    u.uTime.value = t;
    u.uPresence.value = presence;
    u.uHover.value = [spring.x, spring.y, spring.power * Math.max(0, inputs.cursorIntensity)];
    u.uHoverRadius.value = Math.max(1, inputs.cursorRadius);
    u.uRipples.value = Array.from(rippleValues);
    u.uRippleBoost.value = boost;
    u.uFlash.value = flash;
    u.uColour.value = this.colour;
    u.uGlowColour.value = this.glowColour;
    u.uIntensity.value = inputs.intensity;
    u.uGlowAmount.value = inputs.glow;
    u.uThickness.value = inputs.thickness;
    u.uStrands.value = Math.min(6, Math.max(1, Math.round(inputs.strands)));
    u.uBend.value = inputs.bend;
    u.uCrackle.value = inputs.crackle;
    u.uFlicker.value = this.still ? 0 : inputs.flicker;
    u.uFill.value = inputs.fill;
    u.uInk.value = this.ink;
    u.uSparkEnds.value = Array.from(sparkEnds);
    u.uSparkShape.value = Array.from(sparkShape);
    this.renderer.render({ scene: this.mesh });
    this.presenter.present(this.canvas);
    inputs.onRender?.(this.presenter.view);
  }

  dispose() {
    this.frames.stop();
    for (const cleanup of this.cleanups) cleanup();
    this.renderer.gl.getExtension("WEBGL_lose_context")?.loseContext();
    releaseCanvas(this.canvas);
    this.presenter.release();
  }
}

// The electric outline: strands, glow and sparks drawn around the outline of `src` on a WebGL 2
// canvas. Without WebGL 2 it draws nothing, and the caller's own picture stays what is seen.
export function ElectricOutline(props: ElectricOutlineProps) {
  const container = useRef<HTMLDivElement>(null);
  const latest = useRef<Inputs>(DEFAULTS);
  latest.current = { ...DEFAULTS, ...definedOnly(props) } as Inputs;
  const drawing = useRef<ElectricDrawing | null>(null);
  const shape = useRef<Shape | null>(null);
  const src = latest.current.src;
  // The drawing and its GPU context exist only while the window is shown; when it shows again a
  // new drawing takes the outline already analysed.
  const visible = useDocumentVisible();

  useEffect(() => {
    const element = container.current;
    if (!element || !visible) return;
    const canvas = document.createElement("canvas");
    // Probed before the library sees the canvas: it would fall back to WebGL 1, which this
    // drawing's float textures and integer hashing do not have.
    if (!canvas.getContext("webgl2", { alpha: true, premultipliedAlpha: true, antialias: false })) return;
    const presenter = makePresenter();
    if (!presenter) return;
    element.appendChild(presenter.view);
    const current = new ElectricDrawing(element, canvas, presenter, () => latest.current, prefersReducedMotion(), drawingProfile());
    drawing.current = current;
    if (shape.current) current.offer(shape.current);
    return () => {
      drawing.current = null;
      current.dispose();
      presenter.view.remove();
    };
  }, [visible]);

  useEffect(() => {
    let current = true;
    loadShape(src)
      .then((found) => {
        if (!current || !found) return;
        shape.current = found;
        drawing.current?.offer(found);
      })
      .catch(() => {
        // An unreadable picture keeps the outline already shown.
      });
    return () => {
      current = false;
    };
  }, [src]);

  return <div ref={container} className={clsx("electric-logo", props.className)} aria-hidden="true" />;
}

function definedOnly<T extends object>(value: T): Partial<T> {
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined)) as Partial<T>;
}
