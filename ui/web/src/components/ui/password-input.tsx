import { clsx } from "clsx";
import { Eye, EyeOff } from "lucide-react";
import type { InputHTMLAttributes } from "react";
import { Input } from "./input";

export interface PasswordInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type"> {
  shown: boolean;
  onToggle?: () => void;
  showLabel?: string;
  hideLabel?: string;
}

// A password field, optionally with a button that shows or hides its text.
export function PasswordInput({ shown, onToggle, showLabel, hideLabel, className, ...props }: PasswordInputProps) {
  return (
    <div className="relative">
      <Input type={shown ? "text" : "password"} className={clsx(onToggle && "pr-10", className)} {...props} />
      {onToggle && (
        <button
          type="button"
          className="absolute top-1/2 right-1 -translate-y-1/2 rounded-md p-1.5 text-muted-foreground hover:bg-muted"
          aria-label={shown ? hideLabel : showLabel}
          aria-pressed={shown}
          onClick={onToggle}
        >
          {shown ? <EyeOff className="size-4" aria-hidden="true" /> : <Eye className="size-4" aria-hidden="true" />}
        </button>
      )}
    </div>
  );
}
