import { clsx } from "clsx";
import type { InputHTMLAttributes, ReactNode } from "react";

export interface CheckboxProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "onChange"> {
  onCheckedChange(checked: boolean): void;
  children: ReactNode;
}

// A native check box with its label beside it, so forms keep their built-in validation.
export function Checkbox({ className, onCheckedChange, children, ...props }: CheckboxProps) {
  return (
    <label className={clsx("inline-flex cursor-pointer items-center gap-2 text-sm text-foreground has-[:disabled]:cursor-default has-[:disabled]:opacity-60", className)}>
      <input type="checkbox" className="size-4 accent-accent" onChange={(event) => onCheckedChange(event.target.checked)} {...props} />
      <span>{children}</span>
    </label>
  );
}
