import * as RadioGroup from "@radix-ui/react-radio-group";
import { clsx } from "clsx";
import { Check } from "lucide-react";
import type { ReactNode } from "react";

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  description?: ReactNode;
  trailing?: ReactNode;
  disabled?: boolean;
}

// One choice among a few rows, each with a title and a line of description; the chosen one
// carries a check. Choosing the chosen row again does nothing unless `onChooseAgain` is given.
export function ChoiceList<T extends string>({
  label,
  value,
  choices,
  onChange,
  onChooseAgain,
  disabled,
  className,
}: {
  label: string;
  value: T | null;
  choices: readonly Choice<T>[];
  onChange: (value: T) => void;
  onChooseAgain?: (value: T) => void;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <RadioGroup.Root
      aria-label={label}
      value={value ?? ""}
      disabled={disabled}
      onValueChange={(next) => {
        const chosen = choices.find((choice) => choice.value === next);
        if (chosen && chosen.value !== value) onChange(chosen.value);
      }}
      className={clsx("divide-y divide-border", className)}
    >
      {choices.map((choice) => (
        <RadioGroup.Item
          key={choice.value}
          value={choice.value}
          disabled={choice.disabled}
          data-choice={choice.value}
          onClick={() => choice.value === value && onChooseAgain?.(choice.value)}
          className="flex w-full items-center gap-3 px-5 py-3 text-left outline-none hover:bg-muted focus-visible:bg-muted disabled:cursor-not-allowed disabled:opacity-60 data-[state=checked]:bg-accent/5"
        >
          <span className="min-w-0 flex-1">
            <span className="block text-sm font-medium text-foreground">{choice.label}</span>
            {choice.description && <span className="mt-0.5 block break-words text-xs text-muted-foreground">{choice.description}</span>}
          </span>
          {choice.trailing}
          <span className="flex size-5 shrink-0 items-center justify-center">
            <RadioGroup.Indicator>
              <Check size={16} aria-hidden="true" className="text-accent" />
            </RadioGroup.Indicator>
          </span>
        </RadioGroup.Item>
      ))}
    </RadioGroup.Root>
  );
}
