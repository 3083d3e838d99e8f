import { clsx } from "clsx";
import type { HTMLAttributes } from "react";

// A small count badge, capped at "99+".
export function countBadgeText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export function Badge({ className, ...props }: HTMLAttributes<HTMLSpanElement>) {
  return (
    <span
      className={clsx(
        "inline-flex min-w-4 items-center justify-center rounded-full bg-danger px-1 text-[10px] font-semibold leading-4 text-white",
        className,
      )}
      {...props}
    />
  );
}
