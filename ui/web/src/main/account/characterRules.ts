// The four sign-in characters' geometry and the rules that pick their faces: kept apart from
// the drawing so the rules are tested without a browser.

export interface CharacterSpec {
  label: string;
  color: string;
  originX: number;
  eye: { x: number; gap: number; y: number; r: number; white: boolean };
  mouth: { x: number; y: number; width: number; depth: number; color: string };
  tears: { x: number; y: number } | null;
  jump: { ms: number; height: number };
  anchor: number;
}

export const CHARACTERS: readonly CharacterSpec[] = [
  {
    label: "紫色角色",
    color: "#6C3FF5",
    originX: 160,
    eye: { x: 154, gap: 29, y: 74, r: 9, white: true },
    mouth: { x: 160, y: 101, width: 18, depth: 7, color: "#2D2D2D" },
    tears: null,
    jump: { ms: 650, height: 14 },
    anchor: 160,
  },
  {
    label: "黑色角色",
    color: "#2D2D2D",
    originX: 300,
    eye: { x: 274, gap: 25, y: 170, r: 8, white: true },
    mouth: { x: 282, y: 196, width: 10, depth: -3, color: "#F4F3F7" },
    tears: { x: 274, y: 181 },
    jump: { ms: 600, height: 12 },
    anchor: 300,
  },
  {
    label: "橙色角色",
    color: "#FF9B6B",
    originX: 120,
    eye: { x: 115, gap: 32, y: 355, r: 6, white: false },
    mouth: { x: 113, y: 379, width: 36, depth: 12, color: "#2D2D2D" },
    tears: { x: 116, y: 365 },
    jump: { ms: 740, height: 20 },
    anchor: 120,
  },
  {
    label: "黄色角色",
    color: "#E8D754",
    originX: 380,
    eye: { x: 365, gap: 25, y: 258, r: 6, white: false },
    mouth: { x: 362, y: 284, width: 32, depth: 0, color: "#2D2D2D" },
    tears: null,
    jump: { ms: 620, height: 13 },
    anchor: 380,
  },
];

export const FAILURE_SHOWN_MS = 2800;
export const OPEN_MOUTH_DEPTH = [12, 11, 23, 7] as const;
export const CHATTER_ON_MS = 1250;
// Without input for this long, the characters stop blinking and chattering.
export const REST_AFTER_MS = 20_000;
export const chatterDelay = (variant: number) => 5800 + 950 * variant;

export type Pose = "happy" | "surprise" | "laugh" | "smirk" | "sad" | "away" | "idle";
export type Expression = "sad" | "surprised" | "quiet" | "happy" | "laugh" | "curious" | "attentive" | "neutral";

export interface FaceInputs {
  index: number;
  clicked: number | null;
  typing: boolean;
  accountFocused: boolean;
  passwordActive: boolean;
  failureShown: boolean;
  submitting: boolean;
}

const CLICK_POSES: readonly Pose[] = ["happy", "surprise", "laugh", "smirk"];
const CLICK_EXPRESSIONS: readonly Expression[] = ["happy", "surprised", "laugh", "curious"];

export function poseOf(input: FaceInputs): Pose {
  if (input.clicked === input.index && !input.passwordActive && !input.failureShown && !input.submitting) {
    return CLICK_POSES[input.index] ?? "idle";
  }
  if (input.failureShown) return "sad";
  if (input.submitting) return "surprise";
  if (input.passwordActive) return "away";
  if (input.typing) return "happy";
  return "idle";
}

export function mouthOpen(pose: Pose, chatter: boolean): boolean {
  if (pose === "away" || pose === "sad") return false;
  return pose === "happy" || pose === "laugh" || pose === "surprise" || chatter;
}

export function expressionOf(input: FaceInputs): Expression {
  if (input.failureShown) return "sad";
  if (input.submitting) return "surprised";
  if (input.passwordActive) return "quiet";
  if (input.clicked === input.index) return CLICK_EXPRESSIONS[input.index] ?? "neutral";
  if (input.accountFocused) return "attentive";
  return "neutral";
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// The closed mouth: a stroked curve; the open one: a filled shape with its tongue.
export function closedMouthPath(width: number, depth: number): string {
  const v = width / 2;
  return `M ${-v} 0 Q 0 ${clamp(depth, 2, 8)} ${v} 0`;
}

export function openMouthPath(width: number, variant: number): string {
  const v = width / 2;
  const g = OPEN_MOUTH_DEPTH[variant] ?? 12;
  const lift = variant === 1 ? -0.75 * g : 0;
  return `M ${-v} 0 Q 0 ${lift} ${v} 0 C ${v} ${g} ${-v} ${g} ${-v} 0 Z`;
}

export function tearPath(x: number, y: number): string {
  return `M ${x} ${y} Q ${x - 7} ${y + 10} ${x} ${y + 12} Q ${x + 7} ${y + 10} ${x} ${y} Z`;
}

export const SCENE = { x: -35, y: -25, width: 530, height: 490 } as const;

// A pointer position in the scene's units, for a drawing laid out in `box` with its aspect kept.
export function toScene(pointer: { x: number; y: number }, box: { left: number; top: number; width: number; height: number }) {
  const s = Math.min(box.width / SCENE.width, box.height / SCENE.height) || 1;
  return {
    x: (pointer.x - box.left - (box.width - SCENE.width * s) / 2) / s + SCENE.x,
    y: (pointer.y - box.top - (box.height - SCENE.height * s) / 2) / s + SCENE.y,
  };
}

export interface Tracking {
  skew: number; // degrees
  shift: number; // px of face and mouth
}

export function trackBody(index: number, sceneX: number): Tracking {
  const d = sceneX - (CHARACTERS[index]?.anchor ?? 0);
  return {
    skew: Number(clamp(-d / (180 + 25 * index), -3, 3).toFixed(2)),
    shift: clamp(d / 65, -8, 8),
  };
}

export function trackPupil(eye: { x: number; y: number }, range: number, scene: { x: number; y: number }) {
  const dx = scene.x - eye.x;
  const dy = scene.y - eye.y;
  const distance = Math.hypot(dx, dy) || 1;
  const r = range * Math.tanh(Math.hypot(dx, dy) / 180);
  return { x: (dx / distance) * r, y: (dy / distance) * r };
}
