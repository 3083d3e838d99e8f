import { clsx } from "clsx";
import { ChevronDown, Sparkles } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { Popover, PopoverContent, PopoverTrigger } from "../../components/ui/popover";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Client } from "../stores/connection";
import { withoutFlagEmoji } from "./countries";
import { CountryFlag } from "./CountryFlag";
import { delayTone } from "./delayLabels";
import { pickerSide, type PickerSide } from "./pickerPlacement";
import { RoutePicker } from "./RoutePicker";
import { Button } from "../../components/ui/button";

export interface RouteCapsuleProps {
  client: Client;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  noPlan: boolean;
  onPlans: () => void;
}

const TONES = { good: "text-success", fair: "text-amber-600 dark:text-amber-400", slow: "text-orange-600 dark:text-orange-400", bad: "text-danger", none: "text-muted-foreground" } as const;

// The button that names the current line and opens the line picker under it, or above it where
// the window's bottom is too near.
export function RouteCapsule({ client, open, onOpenChange, noPlan, onPlans }: RouteCapsuleProps) {
  const { t } = usePreferences();
  const [searchFocused, setSearchFocused] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const [side, setSide] = useState<PickerSide>("bottom");
  // Chosen as the picker opens (by the capsule or at another screen's request), before it paints.
  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    setSide(pickerSide(trigger.current.getBoundingClientRect(), window.innerHeight));
  }, [open]);
  const node = client.displayNode;
  const result = client.automatic ? client.autoDelay : node ? client.delays[node.id] : undefined;
  const usable = result?.status === "success" && typeof result.delayMs === "number";
  const name = client.automatic ? t("自动选择") : node ? withoutFlagEmoji(node.name) : t("暂无可用线路");
  const hasLine = client.selectedNode !== null;
  let delay = "";
  if (hasLine) delay = usable ? `${result!.delayMs}ms` : t("不可用");

  return (
    <Popover open={open} onOpenChange={onOpenChange}>
      <PopoverTrigger asChild>
        <Button variant="plain"
          ref={trigger}
          data-testid="route-capsule"
          className="route-capsule flex w-full max-w-[420px] items-center gap-3 rounded-full border border-border bg-surface px-4 py-2.5 text-left shadow-sm transition-colors hover:border-accent/50 focus-visible:outline-2 focus-visible:outline-accent"
        >
          {client.automatic ? (
            <Sparkles className="size-5 shrink-0 text-accent" aria-hidden="true" />
          ) : (
            <CountryFlag value={node?.name ?? ""} />
          )}
          <span className="min-w-0 flex-1" data-tooltip={node && !client.automatic ? node.name : undefined}>
            <span className="block truncate text-sm font-semibold" data-testid="route-name">
              {name}
            </span>
            {client.automatic && client.autoNode && <span className="block truncate text-xs text-muted-foreground">{withoutFlagEmoji(client.autoNode.name)}</span>}
          </span>
          {hasLine ? (
            <span className={clsx("shrink-0 text-xs font-medium tabular-nums", usable ? TONES[delayTone(result)] : "text-muted-foreground")} data-testid="route-delay-capsule">
              {delay}
            </span>
          ) : (
            <span className="shrink-0 text-xs text-muted-foreground">{t("查看线路")}</span>
          )}
          <ChevronDown className={clsx("size-4 shrink-0 text-muted-foreground transition-transform", open && "rotate-180")} aria-hidden="true" />
        </Button>
      </PopoverTrigger>
      <PopoverContent
        side={side}
        data-picker-side={side}
        onEscapeKeyDown={(event) => {
          if (searchFocused) event.preventDefault();
        }}
        onFocusCapture={(event) => setSearchFocused((event.target as HTMLElement).tagName === "INPUT")}
        onBlurCapture={() => setSearchFocused(false)}
      >
        <RoutePicker
          client={client}
          noPlan={noPlan}
          onSelect={() => onOpenChange(false)}
          onPlans={() => {
            onOpenChange(false);
            onPlans();
          }}
        />
      </PopoverContent>
    </Popover>
  );
}
