import { clsx } from "clsx";
import { Power } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Button } from "../../components/ui/button";

export interface PowerButtonProps {
  on: boolean;
  disabled: boolean;
  label: string;
  tooltip: string;
  onPress: () => void;
}

const BOLT_LINGER_MS = 500;
const BOLT_PATH = "M39 3 12 37h17l-4 24 27-34H35z";
const BOLT_IMAGE =
  "data:image/svg+xml," +
  encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><path fill="#fff" d="${BOLT_PATH}"/></svg>`);

// The bolt's electricity as the power button draws it (also what the cost figures measure alone).
export const BOLT_EFFECT = {
  src: BOLT_IMAGE,
  color: "#f7eb66",
  glowColor: "#f7eb66",
  scale: 0.62,
  strands: 4,
  bend: 0.6,
  crackle: 1.5,
  arcs: 0.4,
  speed: 2.5,
  intensity: 0.5,
  glow: 0.35,
  thickness: 0.9,
  flicker: 0.2,
  fill: 0,
  interactive: true,
  cursorIntensity: 0.45,
  cursorRadius: 45,
};

// The electricity is its own chunk: only a running connection pays for loading it.
const ElectricOutline = lazy(() => import("../effects/ElectricOutline").then((module) => ({ default: module.ElectricOutline })));

// The large round button of the connect card: an idle power sign, and while on a lightning bolt
// with electricity around its outline, which stays a moment after switching off so the transition
// can play. The bolt is sized so the outline's fit (0.62 of the button by the bolt's height) lies
// on the picture underneath; without WebGL 2 that picture alone is shown.
export function PowerButton({ on, disabled, label, tooltip, onPress }: PowerButtonProps) {
  const { dark } = usePreferences();
  const [bolt, setBolt] = useState(on);
  useEffect(() => {
    if (on) {
      setBolt(true);
      return;
    }
    const timer = setTimeout(() => setBolt(false), BOLT_LINGER_MS);
    return () => clearTimeout(timer);
  }, [on]);

  return (
    <Button variant="plain"
      data-testid="power-button"
      data-on={on ? "true" : "false"}
      aria-label={label}
      aria-pressed={on}
      data-tooltip={tooltip || undefined}
      disabled={disabled}
      onClick={onPress}
      className={clsx(
        "power-button group relative grid size-36 place-items-center rounded-full border transition-[background,box-shadow,border-color] duration-500 focus-visible:outline-2 focus-visible:outline-offset-4 focus-visible:outline-accent disabled:cursor-not-allowed",
        on
          ? "border-[#f7eb66]/60 bg-[radial-gradient(circle_at_50%_40%,#3a3f7a,#171a33)] shadow-[0_0_0_10px_rgb(247_235_102/0.10)]"
          : "border-border bg-surface shadow-[0_10px_30px_rgb(0_0_0/0.08)] hover:border-accent/50",
        disabled && !on && "opacity-60",
      )}
    >
      {bolt ? (
        <>
          <svg viewBox="0 0 64 64" className={clsx("power-bolt size-[98px] transition-opacity duration-500", on ? "opacity-100" : "opacity-0")} aria-hidden="true">
            <path d={BOLT_PATH} fill="#f7eb66" />
          </svg>
          <Suspense fallback={null}>
            <ElectricOutline
              className="power-electric absolute inset-0 overflow-hidden rounded-full"
              {...BOLT_EFFECT}
              theme={dark ? "dark" : "light"}
            />
          </Suspense>
        </>
      ) : (
        <Power className="size-14 text-muted-foreground transition-colors group-hover:text-accent" strokeWidth={1.6} aria-hidden="true" />
      )}
    </Button>
  );
}
