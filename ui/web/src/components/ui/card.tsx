import { clsx } from "clsx";
import type { HTMLAttributes, ReactNode } from "react";

// A titled group of rows on a settings-like page.
export function Card({ title, action, className, children, ...props }: { title?: ReactNode; action?: ReactNode } & HTMLAttributes<HTMLElement>) {
  return (
    <section className={clsx("rounded-xl border border-border bg-surface", className)} {...props}>
      {(title || action) && (
        <div className="flex items-center justify-between gap-3 px-5 pt-4">
          {title && <h2 className="text-xs font-semibold tracking-wide text-muted-foreground">{title}</h2>}
          {action}
        </div>
      )}
      {children}
    </section>
  );
}

// One row: a label on the left, its value or control on the right; wraps in narrow windows.
export function CardRow({ label, children, className, ...props }: { label: ReactNode } & HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={clsx("flex flex-wrap items-center justify-between gap-x-4 gap-y-1 px-5 py-3", className)} {...props}>
      <span className="text-sm text-foreground">{label}</span>
      <div className="min-w-0 text-right text-sm text-muted-foreground">{children}</div>
    </div>
  );
}
