// The page's own menu of a message (outside the shell, where the menu has no window of its own):
// the quick reactions, the full emoji picker behind "更多表情", and the message's actions.
import { clsx } from "clsx";
import { useState } from "react";
import { EmojiPicker } from "../../components/support/EmojiPicker";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { QUICK_REACTIONS } from "../../windows/protocol";
import { actionsOf, type ActionId } from "./messageActions";
import type { ChatMessage } from "./model";

export interface MessageMenuProps {
  x: number;
  y: number;
  message: ChatMessage;
  // The reaction the message has, if any.
  selected: string | null;
  onReact(emoji: string): void;
  onAct(id: ActionId): void;
  onClose(): void;
}

export function MessageMenu({ x, y, message, selected, onReact, onAct, onClose }: MessageMenuProps) {
  const { t } = usePreferences();
  const [morePicker, setMorePicker] = useState(false);
  return (
    <div className="fixed inset-0 z-40" onClick={onClose} onContextMenu={(e) => (e.preventDefault(), onClose())}>
      <div
        role="menu"
        className="absolute w-[min(20rem,calc(100vw-1rem))] rounded-xl border border-border bg-surface p-1 text-sm shadow-xl"
        style={{ left: Math.max(8, Math.min(x, window.innerWidth - 328)), top: Math.max(8, Math.min(y, window.innerHeight - (morePicker ? 470 : 260))) }}
        onClick={(e) => e.stopPropagation()}
        data-testid="support-menu"
      >
        <div className="flex justify-between px-1 pb-1" role="group" aria-label={t("快捷表情回应")}>
          {QUICK_REACTIONS.map((emoji) => (
            <Button
              key={emoji}
              variant="plain"
              role="menuitemradio"
              aria-checked={selected === emoji}
              className={clsx("rounded-md p-1 text-lg hover:bg-muted", selected === emoji && "bg-muted")}
              onClick={() => {
                onReact(emoji);
                onClose();
              }}
            >
              {emoji}
            </Button>
          ))}
        </div>
        <Button variant="plain" className="w-full rounded-md px-2 py-1 text-left text-xs text-muted-foreground hover:bg-muted" aria-expanded={morePicker} onClick={() => setMorePicker(!morePicker)}>
          {t(morePicker ? "收起表情" : "更多表情")}
        </Button>
        {morePicker ? (
          <EmojiPicker
            selected={selected}
            onPick={(emoji) => {
              onReact(emoji);
              onClose();
            }}
            onBack={() => setMorePicker(false)}
          />
        ) : (
          actionsOf(message).map((action) => (
            <Button key={action.id} variant="plain" role="menuitem" className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-muted" onClick={() => onAct(action.id)}>
              <action.Icon className="size-4" aria-hidden="true" />
              {t(action.label)}
            </Button>
          ))
        )}
      </div>
    </div>
  );
}
