import { clsx } from "clsx";
import { Power } from "lucide-react";
import { useEffect, useState } from "react";

export interface PowerButtonProps {
  on: boolean;
  disabled: boolean;
  label: string;
  tooltip: string;
  onPress: () => void;
}

const BOLT_LINGER_MS = 500;

// The large round button of the connect card: an idle power sign, and while on a glowing
// lightning bolt that stays a moment after switching off so the transition can play.
export function PowerButton({ on, disabled, label, tooltip, onPress }: PowerButtonProps) {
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
    <button
      type="button"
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
          ? "border-[#f7eb66]/60 bg-[radial-gradient(circle_at_50%_40%,#3a3f7a,#171a33)] shadow-[0_0_0_10px_rgb(247_235_102/0.10),0_0_48px_rgb(247_235_102/0.35)]"
          : "border-border bg-surface shadow-[0_10px_30px_rgb(0_0_0/0.08)] hover:border-accent/50",
        disabled && !on && "opacity-60",
      )}
    >
      {bolt ? (
        <svg viewBox="0 0 64 64" className={clsx("power-bolt size-16 transition-opacity duration-500", on ? "opacity-100" : "opacity-0")} aria-hidden="true">
          <path d="M36 4 12 36h16l-4 24 28-34H36l4-22z" fill="#f7eb66" stroke="#fff7b0" strokeWidth="1.5" strokeLinejoin="round" />
        </svg>
      ) : (
        <Power className="size-14 text-muted-foreground transition-colors group-hover:text-accent" strokeWidth={1.6} aria-hidden="true" />
      )}
    </button>
  );
}
