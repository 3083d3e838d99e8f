import { ChevronRight } from "lucide-react";
import type { ReactNode } from "react";

// A titled card of rows, as the settings-like pages arrange their content.
export function SettingsGroup({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-border bg-surface">
      {title && (
        <h2 className="px-5 pt-4 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>
      )}
      <div className="divide-y divide-border">{children}</div>
    </section>
  );
}

// One row: its title (with an optional hint below) and the control on the right.
export function SettingsRow({ title, hint, children }: { title: string; hint?: string; children?: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 px-5 py-3.5">
      <div className="flex min-w-0 flex-col gap-0.5">
        <span className="text-sm text-foreground">{title}</span>
        {hint && <span className="text-xs text-muted-foreground">{hint}</span>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

// A row that leads to another page; `value` is shown before the arrow.
export function SettingsLinkRow({ title, value, onClick, ...rest }: { title: string; value?: string; onClick: () => void } & Record<`data-${string}`, string>) {
  return (
    <button
      type="button"
      className="flex w-full items-center justify-between gap-4 px-5 py-3.5 text-left text-sm hover:bg-muted"
      onClick={onClick}
      {...rest}
    >
      <span className="min-w-0 truncate">{title}</span>
      <span className="flex shrink-0 items-center gap-2 text-muted-foreground">
        {value && <span className="text-sm">{value}</span>}
        <ChevronRight size={16} aria-hidden="true" />
      </span>
    </button>
  );
}
