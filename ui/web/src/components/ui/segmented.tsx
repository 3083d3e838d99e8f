import * as ToggleGroup from "@radix-ui/react-toggle-group";
import { clsx } from "clsx";

export interface Segment<T extends string> {
  value: T;
  label: string;
  disabled?: boolean;
}

// A single choice among a few segments; choosing the active one again keeps it.
export function Segmented<T extends string>({
  label,
  value,
  segments,
  onChange,
  className,
  disabled,
}: {
  label: string;
  value: T;
  segments: readonly Segment<T>[];
  onChange: (value: T) => void;
  className?: string;
  disabled?: boolean;
}) {
  return (
    <ToggleGroup.Root
      type="single"
      aria-label={label}
      value={value}
      disabled={disabled}
      onValueChange={(next) => {
        const chosen = segments.find((segment) => segment.value === next);
        if (chosen) onChange(chosen.value);
      }}
      className={clsx("inline-flex rounded-lg border border-border bg-muted p-0.5", className)}
    >
      {segments.map((segment) => (
        <ToggleGroup.Item
          key={segment.value}
          value={segment.value}
          disabled={segment.disabled}
          data-value={segment.value}
          className="rounded-md disabled:cursor-not-allowed disabled:opacity-50 px-3 py-1.5 text-sm text-muted-foreground transition-colors data-[state=on]:bg-accent data-[state=on]:text-accent-foreground data-[state=on]:shadow-sm"
        >
          {segment.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}
