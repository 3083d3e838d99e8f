// The colour-band drawing behind an accelerating window: soft bands that drift, drawn with
// three.js on a canvas filling its container. Its own chunk: only the dark theme's accelerating
// window loads it.
import { Mesh, OrthographicCamera, PlaneGeometry, SRGBColorSpace, Scene, ShaderMaterial, Vector2, Vector3, WebGLRenderer } from "three";
import { drawingProfile, makePicturePresenter, makePresenter, releaseCanvas, startFrames } from "./frames";

export const MAX_COLOURS = 8;

export interface ColorBendsInputs {
  colors: string[];
  rotation: number;
  autoRotate: number;
  speed: number;
  scale: number;
  frequency: number;
  warpStrength: number;
  mouseInfluence: number;
  parallax: number;
  noise: number;
  iterations: number;
  intensity: number;
  bandWidth: number;
  transparent: boolean;
  rainbow: boolean;
}

export const COLOR_BENDS_DEFAULTS: ColorBendsInputs = {
  colors: [],
  rotation: 90,
  autoRotate: 0,
  speed: 0.2,
  scale: 1,
  frequency: 1,
  warpStrength: 1,
  mouseInfluence: 1,
  parallax: 0.5,
  noise: 0.15,
  iterations: 1,
  intensity: 1.5,
  bandWidth: 6,
  transparent: true,
  rainbow: false,
};

// Up to eight readable colours as 0..1 channels; empty entries are dropped.
export function bandColours(colors: readonly string[]): [number, number, number][] {
  return colors
    .map((text) => text.replace("#", "").trim())
    .filter((hex) => hex !== "")
    .slice(0, MAX_COLOURS)
    .map((hex) => {
      const full = hex.length === 3 ? [...hex].map((c) => c + c).join("") : hex;
      return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16) / 255) as [number, number, number];
    });
}

const vertex = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position, 1.0);
}
`;

const fragment = /* glsl */ `
#define MAX_COLORS ${MAX_COLOURS}
uniform vec2 uCanvas;
uniform float uTime;
uniform float uSpeed;
uniform vec2 uRot;
uniform int uColorCount;
uniform vec3 uColors[MAX_COLORS];
uniform int uTransparent;
uniform float uScale;
uniform float uFrequency;
uniform float uWarpStrength;
uniform vec2 uPointer;
uniform float uMouseInfluence;
uniform float uParallax;
uniform float uNoise;
uniform int uIterations;
uniform float uIntensity;
uniform float uBandWidth;
uniform int uRainbow;
varying vec2 vUv;

float bandWeight(vec2 s, float f, float t, float i) {
  vec2 r = sin(1.5 * s.yx * f + 2.0 * cos(s * f));
  float m0 = length(r + sin(5.0 * r.y * f - 3.0 * t + i) / 4.0);
  float k = clamp(uWarpStrength, 0.0, 1.0);
  float km = pow(k, 0.3);
  float gain = 1.0 + max(uWarpStrength - 1.0, 0.0);
  vec2 s2 = s + (r - s) * k * gain;
  float m1 = length(s2 + sin(5.0 * s2.y * f - 3.0 * t + i) / 4.0);
  float m = m0 + (m1 - m0) * km;
  return 1.0 - exp(-uBandWidth / exp(uBandWidth * m));
}

void main() {
  float f = uFrequency;
  float t = uTime * uSpeed;
  vec2 p = vec2(2.0 * vUv.x - 1.0, 2.0 * vUv.y - 1.0) + uPointer * uParallax * 0.1;
  vec2 rp = vec2(p.x * uRot.x - p.y * uRot.y, p.x * uRot.y + p.y * uRot.x);
  vec2 q = vec2(rp.x * uCanvas.x / uCanvas.y, rp.y);
  q /= max(uScale, 0.0001);
  q /= 0.5 + 0.2 * dot(q, q);
  q += 0.2 * cos(t) - 7.56;
  q += (uPointer - rp) * uMouseInfluence * 0.2;
  for (int j = 0; j < 5; j++) {
    if (j >= uIterations - 1) break;
    vec2 w = sin(1.5 * q.yx * f + 2.0 * cos(q * f));
    q += (w - q) * 0.15;
  }
  vec3 colour = vec3(0.0);
  float alpha = 1.0;
  if (uColorCount > 0) {
    vec2 s = q;
    vec3 sum = vec3(0.0);
    float cover = 0.0;
    for (int i = 0; i < MAX_COLORS; i++) {
      if (i >= uColorCount) break;
      s -= 0.01;
      float weight = bandWeight(s, f, t, float(i));
      sum += uColors[i] * weight;
      cover = max(cover, weight);
    }
    colour = clamp(sum, 0.0, 1.0);
    if (uRainbow == 1) {
      float position = fract(0.65 * vUv.x + 0.45 * vUv.y + 0.12 * t) * float(uColorCount);
      int first = int(floor(position));
      int second = first + 1 >= uColorCount ? 0 : first + 1;
      vec3 a = vec3(0.0);
      vec3 b = vec3(0.0);
      for (int i = 0; i < MAX_COLORS; i++) {
        if (i == first) a = uColors[i];
        if (i == second) b = uColors[i];
      }
      colour = mix(a, b, smoothstep(0.0, 1.0, fract(position)));
    }
    alpha = uTransparent == 1 ? cover : 1.0;
  } else {
    vec2 s = q;
    for (int k = 0; k < 3; k++) {
      s -= 0.01;
      colour[k] = bandWeight(s, f, t, float(k));
    }
    alpha = uTransparent == 1 ? max(max(colour.r, colour.g), colour.b) : 1.0;
  }
  colour *= uIntensity;
  if (uNoise > 0.0001) {
    float n = fract(sin((gl_FragCoord.x + uTime) * 12.9898 + (gl_FragCoord.y + uTime) * 78.233) * 43758.5453123);
    colour = clamp(colour + (n - 0.5) * uNoise, 0.0, 1.0);
  }
  gl_FragColor = vec4(uTransparent == 1 ? colour * alpha : colour, alpha);
}
`;

export interface ColorBends {
  update(inputs: ColorBendsInputs): void;
  dispose(): void;
}

// Mounts the drawing into `container`; null when the browser gives no WebGL to draw with.
export function mountColorBends(container: HTMLElement, initial: ColorBendsInputs, still: boolean): ColorBends | null {
  let inputs = initial;
  const geometry = new PlaneGeometry(2, 2);
  const colourSlots = Array.from({ length: MAX_COLOURS }, () => new Vector3());
  const material = new ShaderMaterial({
    vertexShader: vertex,
    fragmentShader: fragment,
    premultipliedAlpha: true,
    transparent: true,
    uniforms: {
      uCanvas: { value: new Vector2(1, 1) },
      uTime: { value: 0 },
      uSpeed: { value: inputs.speed },
      uRot: { value: new Vector2(1, 0) },
      uColorCount: { value: 0 },
      uColors: { value: colourSlots },
      uTransparent: { value: inputs.transparent ? 1 : 0 },
      uScale: { value: inputs.scale },
      uFrequency: { value: inputs.frequency },
      uWarpStrength: { value: inputs.warpStrength },
      uPointer: { value: new Vector2() },
      uMouseInfluence: { value: inputs.mouseInfluence },
      uParallax: { value: inputs.parallax },
      uNoise: { value: inputs.noise },
      uIterations: { value: inputs.iterations },
      uIntensity: { value: inputs.intensity },
      uBandWidth: { value: inputs.bandWidth },
      uRainbow: { value: inputs.rainbow ? 1 : 0 },
    },
  });
  let renderer: WebGLRenderer;
  const pace = drawingProfile();
  const unmoving = still || pace.bandsStill;
  const presenter = unmoving ? makePicturePresenter() : makePresenter();
  try {
    if (!presenter) throw new Error("no 2D canvas");
    renderer = new WebGLRenderer({ antialias: false, powerPreference: "low-power", alpha: true });
  } catch {
    geometry.dispose();
    material.dispose();
    return null;
  }
  const scene = new Scene();
  const camera = new OrthographicCamera(-1, 1, 1, -1, 0, 1);
  scene.add(new Mesh(geometry, material));
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 1.5) * pace.bandsResolution);
  renderer.setClearColor(0x000000, inputs.transparent ? 0 : 1);
  // The renderer draws off the page; its frames are shown through a 2D canvas, or an image when
  // they stay as they are.
  const view = presenter!.view;
  container.appendChild(view);

  const apply = () => {
    const u = material.uniforms;
    const colours = bandColours(inputs.colors);
    colourSlots.forEach((slot, i) => slot.set(...(colours[i] ?? [0, 0, 0])));
    u.uColorCount!.value = colours.length;
    u.uTransparent!.value = inputs.transparent ? 1 : 0;
    u.uRainbow!.value = inputs.rainbow ? 1 : 0;
    for (const [name, key] of [
      ["uSpeed", "speed"],
      ["uScale", "scale"],
      ["uFrequency", "frequency"],
      ["uWarpStrength", "warpStrength"],
      ["uMouseInfluence", "mouseInfluence"],
      ["uParallax", "parallax"],
      ["uNoise", "noise"],
      ["uIterations", "iterations"],
      ["uIntensity", "intensity"],
      ["uBandWidth", "bandWidth"],
    ] as const) {
      u[name]!.value = inputs[key];
    }
    renderer.setClearColor(0x000000, inputs.transparent ? 0 : 1);
  };
  apply();

  const resize = () => {
    const width = Math.max(1, container.clientWidth);
    const height = Math.max(1, container.clientHeight);
    renderer.setSize(width, height, false);
    presenter!.resize(renderer.domElement.width, renderer.domElement.height);
    (material.uniforms.uCanvas!.value as Vector2).set(width, height);
    frames.invalidate();
  };

  const target = new Vector2();
  const pointer = new Vector2();
  const host = (container.closest(".app") as HTMLElement | null) ?? container;
  const move = (event: PointerEvent) => {
    const box = container.getBoundingClientRect();
    target.set(((event.clientX - box.left) / Math.max(box.width, 1)) * 2 - 1, -(((event.clientY - box.top) / Math.max(box.height, 1)) * 2 - 1));
  };
  host.addEventListener("pointermove", move);

  let started = -1;
  let last = 0;
  const frames = startFrames(
    container,
    (now) => {
      if (started < 0) started = last = now;
      const dt = (now - last) / 1000;
      last = now;
      const elapsed = (now - started) / 1000;
      material.uniforms.uTime!.value = elapsed;
      const angle = (((inputs.rotation % 360) + inputs.autoRotate * elapsed) * Math.PI) / 180;
      (material.uniforms.uRot!.value as Vector2).set(Math.cos(angle), Math.sin(angle));
      pointer.lerp(target, Math.min(1, 8 * dt));
      (material.uniforms.uPointer!.value as Vector2).copy(pointer);
      renderer.render(scene, camera);
      presenter!.present(renderer.domElement);
    },
    unmoving,
  );
  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(resize) : null;
  if (observer) observer.observe(container);
  else window.addEventListener("resize", resize);
  resize();

  return {
    update(next) {
      inputs = next;
      apply();
      frames.invalidate();
    },
    dispose() {
      frames.stop();
      observer?.disconnect();
      window.removeEventListener("resize", resize);
      host.removeEventListener("pointermove", move);
      geometry.dispose();
      material.dispose();
      renderer.dispose();
      renderer.forceContextLoss();
      releaseCanvas(renderer.domElement);
      presenter!.release();
      view.remove();
    },
  };
}
