import { clsx } from "clsx";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import {
  CHARACTERS,
  CHATTER_ON_MS,
  chatterDelay,
  closedMouthPath,
  expressionOf,
  FAILURE_SHOWN_MS,
  mouthOpen,
  openMouthPath,
  poseOf,
  REST_AFTER_MS,
  SCENE,
  tearPath,
  toScene,
  trackBody,
  trackPupil,
  type CharacterSpec,
  type Pose,
} from "./characterRules";
import "./characters.css";

export interface SignInCharactersProps {
  typing: boolean;
  accountFocused: boolean;
  passwordActive: boolean;
  failed: boolean;
  submitting: boolean;
}

const TRACK_INTERVAL_MS = 32;
// Blinking and chatter are life for a user who is looking; with no input for REST_AFTER_MS the
// characters rest, so a sign-in screen left open costs nothing (each blink or chatter repaints
// the whole picture, a good part of a core under software rendering).
const ACTIVITY_EVENTS = ["pointermove", "pointerdown", "keydown", "focusin", "wheel"] as const;

// Whether the user has used the page lately and the page is shown.
function useLively(): boolean {
  const [lively, setLively] = useState(() => !document.hidden);
  useEffect(() => {
    let last = Date.now();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const rest = () => {
      timer = undefined;
      const left = last + REST_AFTER_MS - Date.now();
      if (left > 0) timer = setTimeout(rest, left);
      else setLively(false);
    };
    const active = () => {
      last = Date.now();
      if (document.hidden) return;
      setLively(true);
      if (timer === undefined) timer = setTimeout(rest, REST_AFTER_MS);
    };
    const visibility = () => {
      if (!document.hidden) return active();
      clearTimeout(timer);
      timer = undefined;
      setLively(false);
    };
    if (!document.hidden) timer = setTimeout(rest, REST_AFTER_MS);
    for (const name of ACTIVITY_EVENTS) window.addEventListener(name, active, { capture: true, passive: true });
    document.addEventListener("visibilitychange", visibility);
    return () => {
      clearTimeout(timer);
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, active, { capture: true });
      document.removeEventListener("visibilitychange", visibility);
    };
  }, []);
  return lively;
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// Four characters beside the sign-in form that follow what the user does: they lean towards the
// e-mail field, look away from a password, look up on submit, cry on failure, follow the pointer,
// blink, chatter and jump when clicked.
export function SignInCharacters({ typing, accountFocused, passwordActive, failed, submitting }: SignInCharactersProps) {
  const { t } = usePreferences();
  const [failureShown, setFailureShown] = useState(false);
  const [clicked, setClicked] = useState<number | null>(null);
  const clicks = useRef(0);
  const svg = useRef<SVGSVGElement>(null);
  const jumps = useRef<(Animation | null)[]>([null, null, null, null]);
  const still = useRef(reducedMotion());
  const lively = useLively();

  // The failure shows for a while after it appears, then the previous faces return.
  useEffect(() => {
    if (!failed) {
      setFailureShown(false);
      return;
    }
    setFailureShown(true);
    const timer = setTimeout(() => setFailureShown(false), FAILURE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [failed]);

  const busy = typing || passwordActive || failureShown || submitting;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  // State styles take over from tracking whenever the state changes.
  useEffect(() => {
    svg.current?.querySelectorAll<SVGElement>("[data-tracked]").forEach((node) => (node.style.transform = ""));
  }, [busy, accountFocused, passwordActive]);

  // Pointer tracking.
  useEffect(() => {
    const root = svg.current;
    if (!root || still.current) return;
    let box = root.getBoundingClientRect();
    const measure = () => (box = root.getBoundingClientRect());
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(root);
    let pointer: { x: number; y: number } | null = null;
    let frame = 0;
    let last = 0;
    const draw = (time: number) => {
      frame = 0;
      if (time - last < TRACK_INTERVAL_MS) {
        frame = requestAnimationFrame(draw);
        return;
      }
      last = time;
      if (!pointer || busyRef.current) return;
      const scene = toScene(pointer, box);
      root.querySelectorAll<SVGGElement>("[data-character]").forEach((node) => {
        const index = Number(node.dataset.character);
        const spec = CHARACTERS[index];
        if (!spec) return;
        const { skew, shift } = trackBody(index, scene.x);
        const body = node.querySelector<SVGGElement>("[data-part=body]");
        if (body) body.style.transform = `skewX(${skew}deg)`;
        node.querySelectorAll<SVGGElement>("[data-part=face], [data-part=mouth]").forEach((part) => (part.style.transform = `translateX(${shift}px)`));
        node.querySelectorAll<SVGGElement>("[data-part=pupil]").forEach((pupil) => {
          const eye = { x: Number(pupil.dataset.x), y: Number(pupil.dataset.y) };
          const move = trackPupil(eye, spec.eye.white ? 3.5 : 2.5, scene);
          pupil.style.transform = `translate(${move.x.toFixed(2)}px, ${move.y.toFixed(2)}px)`;
        });
      });
    };
    const move = (event: PointerEvent) => {
      if (busyRef.current || document.hidden) return;
      pointer = { x: event.clientX, y: event.clientY };
      if (!frame) frame = requestAnimationFrame(draw);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      observer?.disconnect();
      window.removeEventListener("pointermove", move);
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  // Running jumps are cancelled without their end handlers when the scene goes away.
  useEffect(
    () => () => {
      for (const jump of jumps.current) {
        if (!jump) continue;
        jump.onfinish = null;
        jump.oncancel = null;
        jump.cancel();
      }
    },
    [],
  );

  const click = useCallback((index: number, node: SVGGElement) => {
    const spec = CHARACTERS[index];
    if (!spec || jumps.current[index]) return;
    const mine = ++clicks.current;
    setClicked(index);
    const clear = () => {
      if (clicks.current === mine) setClicked(null);
    };
    const timer = setTimeout(clear, spec.jump.ms + 100);
    if (still.current || typeof node.animate !== "function") return;
    const h = spec.jump.height;
    const jump = node.animate(
      [
        { offset: 0, transform: "translateY(0) scale(1, 1)", easing: "ease-in" },
        { offset: 0.16, transform: "translateY(0) scale(1.035, 0.96)", easing: "cubic-bezier(.16,1,.3,1)" },
        { offset: 0.43, transform: `translateY(${-h}px) scale(0.98, 1.025)`, easing: "cubic-bezier(.55,0,.85,.5)" },
        { offset: 0.77, transform: "translateY(0) scale(1.045, 0.96)", easing: "ease-out" },
        { offset: 1, transform: "translateY(0) scale(1, 1)" },
      ],
      { duration: spec.jump.ms },
    );
    jumps.current[index] = jump;
    const end = () => {
      jumps.current[index] = null;
      clearTimeout(timer);
      clear();
    };
    jump.onfinish = end;
    jump.oncancel = end;
  }, []);

  return (
    <div
      role="region"
      aria-label={t("互动角色")}
      className={clsx(
        "login-artwork reference-characters",
        typing && "is-typing",
        accountFocused && "is-account",
        passwordActive && "is-private",
        failureShown && "is-failed",
        submitting && "is-submitting",
      )}
      data-testid="sign-in-characters"
    >
      <svg ref={svg} viewBox={`${SCENE.x} ${SCENE.y} ${SCENE.width} ${SCENE.height}`} preserveAspectRatio="xMidYMid meet">
        {CHARACTERS.map((spec, index) => (
          <Character
            key={spec.label}
            spec={spec}
            index={index}
            label={t(spec.label)}
            pose={poseOf({ index, clicked, typing, accountFocused, passwordActive, failureShown, submitting })}
            expression={expressionOf({ index, clicked, typing, accountFocused, passwordActive, failureShown, submitting })}
            clicked={clicked === index}
            failureShown={failureShown}
            still={still.current}
            lively={lively}
            onActivate={click}
          />
        ))}
      </svg>
    </div>
  );
}

interface CharacterProps {
  spec: CharacterSpec;
  index: number;
  label: string;
  pose: Pose;
  expression: string;
  clicked: boolean;
  failureShown: boolean;
  still: boolean;
  // Blinking and chatter run only while the user is about.
  lively: boolean;
  onActivate(index: number, node: SVGGElement): void;
}

function bodyShape(index: number, color: string) {
  if (index === 0) return <rect x={70} y={40} width={180} height={400} rx={12} fill={color} />;
  if (index === 1) return <rect x={240} y={130} width={120} height={310} rx={10} fill={color} />;
  if (index === 2) return <path d="M 0 440 L 0 410 A 120 120 0 0 1 240 410 L 240 440 Z" fill={color} />;
  return <path d="M 310 440 L 310 280 A 70 70 0 0 1 450 280 L 450 440 Z" fill={color} />;
}

function Character({ spec, index, label, pose, expression, clicked, failureShown, still, lively, onActivate }: CharacterProps) {
  const node = useRef<SVGGElement>(null);
  const [blinking, setBlinking] = useState(false);
  const [chatter, setChatter] = useState(false);

  // Blinking: each character on its own clock.
  useEffect(() => {
    setBlinking(false);
    if (!lively) return;
    let timer: ReturnType<typeof setTimeout>;
    const wait = () => {
      timer = setTimeout(() => {
        if (document.hidden) return wait();
        setBlinking(true);
        timer = setTimeout(() => {
          setBlinking(false);
          wait();
        }, 150);
      }, 3000 + Math.random() * 4000);
    };
    wait();
    return () => clearTimeout(timer);
  }, [lively]);

  // Chatter in the calm poses; any change of pose starts the cycle again with the mouth shut.
  useEffect(() => {
    setChatter(false);
    if (still || !lively || (pose !== "idle" && pose !== "happy")) return;
    let timer: ReturnType<typeof setTimeout>;
    const cycle = () => {
      timer = setTimeout(() => {
        if (!document.hidden) setChatter(true);
        timer = setTimeout(() => {
          setChatter(false);
          cycle();
        }, CHATTER_ON_MS);
      }, chatterDelay(index));
    };
    cycle();
    return () => clearTimeout(timer);
  }, [pose, still, lively, index]);

  const open = mouthOpen(pose, chatter);
  const { eye, mouth } = spec;
  const v = mouth.width / 2;
  const g = [12, 11, 23, 7][index] ?? 12;
  const clipId = `character-mouth-${index}`;
  const activate = () => node.current && onActivate(index, node.current);
  const key = (event: KeyboardEvent<SVGGElement>) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      activate();
    }
  };

  return (
    <g
      ref={node}
      role="button"
      tabIndex={0}
      aria-label={label}
      data-character={index}
      data-pose={pose}
      data-expression={expression}
      className={clsx("character", `character-${index}`, `expr-${expression}`, clicked && "is-clicked", blinking && "is-blinking", open && "mouth-open")}
      style={{ transformOrigin: `${spec.originX}px 440px` }}
      onClick={activate}
      onKeyDown={key}
    >
      <g data-part="body" data-tracked className="character-body" style={{ transformOrigin: `${spec.originX}px 440px` }}>
        <g className="character-shape">{bodyShape(index, spec.color)}</g>
        <g data-part="face" data-tracked className="character-face">
          {[0, 1].map((side) => {
            const x = eye.x + side * eye.gap;
            return (
              <g key={side} transform={`translate(${x} ${eye.y})`}>
                <g className={clsx("eye", side === 0 ? "eye-left" : "eye-right")}>
                  {eye.white && <circle r={eye.r} fill="#FFFFFF" />}
                  <g className="pupil-state">
                    <circle data-part="pupil" data-tracked data-x={x} data-y={eye.y} className="pupil" r={eye.white ? eye.r * 0.4 : eye.r} fill="#2D2D2D" />
                  </g>
                </g>
              </g>
            );
          })}
        </g>
        <g transform={`translate(${mouth.x + v} ${mouth.y})`}>
          <g data-part="mouth" data-tracked className="character-mouth">
            <g className={clsx("mouth", `pose-${pose}`)}>
              <defs>
                <clipPath id={clipId}>
                  <path d={openMouthPath(mouth.width, index)} />
                </clipPath>
              </defs>
              <path className="mouth-closed" d={closedMouthPath(mouth.width, mouth.depth)} fill="none" stroke={mouth.color} strokeWidth={index === 1 ? 3 : 2.8} strokeLinecap="round" />
              <g className="mouth-open-shape">
                <path d={openMouthPath(mouth.width, index)} fill={mouth.color} />
                {index !== 1 && <ellipse cx={0} cy={0.74 * g} rx={0.24 * mouth.width} ry={0.24 * g} fill="#EF8A90" clipPath={`url(#${clipId})`} />}
              </g>
            </g>
          </g>
        </g>
        {spec.tears && failureShown && (
          <g className="tears" data-testid={`tears-${index}`}>
            <path className="tear tear-1" d={tearPath(spec.tears.x, spec.tears.y)} fill="#8CD7FF" />
            <path className="tear tear-2" d={tearPath(spec.tears.x + 25, spec.tears.y)} fill="#8CD7FF" />
          </g>
        )}
      </g>
    </g>
  );
}
