import { clsx } from "clsx";
import { useRef, type KeyboardEvent } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { ConnectionMode } from "../stores/policy";
import { Button } from "../../components/ui/button";

export const MODE_LABELS: Record<ConnectionMode, string> = { systemProxy: "系统代理", tun: "TUN 模式" };

export interface ConnectionModeTabsProps {
  modes: readonly ConnectionMode[];
  selectedMode: ConnectionMode;
  onSelectMode: (mode: ConnectionMode) => void;
  systemProxyActive: boolean;
  tunActive: boolean;
  systemProxyGuardEnabled: boolean;
}

// One tab per connection mode the policy shows, each with its state; arrows move cyclically,
// Home and End to the ends, and a move selects and focuses the tab.
export function ConnectionModeTabs({ modes, selectedMode, onSelectMode, systemProxyActive, tunActive, systemProxyGuardEnabled }: ConnectionModeTabsProps) {
  const { t } = usePreferences();
  const tabs = useRef<Record<string, HTMLButtonElement | null>>({});
  if (modes.length === 0) return null;
  const index = Math.max(0, modes.indexOf(selectedMode));

  const move = (event: KeyboardEvent) => {
    let next: number | null = null;
    if (event.key === "ArrowRight") next = (index + 1) % modes.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + modes.length) % modes.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = modes.length - 1;
    if (next === null) return;
    event.preventDefault();
    const mode = modes[next]!;
    onSelectMode(mode);
    tabs.current[mode]?.focus();
  };

  return (
    <div
      role="tablist"
      aria-label={t("连接方式")}
      data-single={modes.length === 1 ? "true" : undefined}
      className="connection-mode-tabs relative grid w-full max-w-[380px] rounded-2xl border border-border bg-muted/60 p-1"
      style={{ gridTemplateColumns: `repeat(${modes.length}, minmax(0, 1fr))` }}
      onKeyDown={move}
    >
      <span
        aria-hidden="true"
        className="mode-slider absolute inset-y-1 left-1 rounded-xl bg-surface shadow-sm transition-transform duration-300"
        style={{ width: `calc((100% - 0.5rem) / ${modes.length})`, transform: `translateX(${index * 100}%)` }}
      />
      {modes.map((mode) => {
        const active = mode === "systemProxy" ? systemProxyActive || systemProxyGuardEnabled : tunActive;
        const selected = mode === selectedMode;
        return (
          <Button variant="plain"
            key={mode}
            ref={(element) => void (tabs.current[mode] = element)}
            role="tab"
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
            data-mode={mode}
            data-active={active ? "true" : "false"}
            onClick={() => onSelectMode(mode)}
            className={clsx(
              "relative z-10 flex min-w-0 flex-col items-start gap-0.5 rounded-xl px-3 py-2 text-left transition-colors focus-visible:outline-2 focus-visible:outline-accent",
              selected ? "text-foreground" : "text-muted-foreground hover:text-foreground",
            )}
          >
            <span className="flex max-w-full min-w-0 items-center gap-1.5 text-[13px] font-semibold whitespace-nowrap" data-testid="mode-tab-label">
              <span className={clsx("size-2 shrink-0 rounded-full", active ? "bg-success shadow-[0_0_0_3px] shadow-success/20" : "bg-muted-foreground/40")} aria-hidden="true" />
              <span className="truncate">{t(MODE_LABELS[mode])}</span>
            </span>
            <span className="truncate text-xs">{t(active ? "闪电加速中" : "未连接")}</span>
          </Button>
        );
      })}
    </div>
  );
}
