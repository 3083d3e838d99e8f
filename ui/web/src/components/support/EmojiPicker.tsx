import { clsx } from "clsx";
import { useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { insideShell } from "../../bridge/bridge";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { EMOJI_CATEGORIES } from "./emojiData";
import { EMOJI_ROW_PX, emojiGridHeight, emojiWindow } from "./emojiWindow";

export interface EmojiPickerProps {
  // The reaction already on the message, marked in the grid.
  selected?: string | null;
  onPick: (emoji: string) => void;
  onBack: () => void;
}

export function EmojiPicker({ selected, onPick, onBack }: EmojiPickerProps) {
  const { t } = usePreferences();
  const [current, setCurrent] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const scroller = useRef<HTMLDivElement>(null);
  const category = EMOJI_CATEGORIES[current] ?? EMOJI_CATEGORIES[0]!;
  const { firstRow, start, end } = emojiWindow(category.emoji.length, scrollTop);

  // A new category starts at its top, whatever the previous one was scrolled to.
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [current]);

  const choose = (index: number) => {
    setCurrent(index);
    setScrollTop(0);
  };

  const pick = (emoji: string, event: MouseEvent<HTMLButtonElement>) => {
    onPick(emoji);
    // In the page an enclosing menu closes on Escape; in its own window the window closes itself.
    if (!insideShell()) {
      event.currentTarget.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    }
  };

  return (
    <div className="support-emoji-picker flex h-full flex-col">
      {/* Raw buttons here and below: this folder sits beside components/ui in the layer order and
          may not import its Button; the picker's buttons are all custom tiles anyway. */}
      <div className="support-emoji-categories flex items-center gap-0.5 border-b border-border px-1 py-1" role="toolbar" aria-label={t("表情分类")}>
        <button type="button" className="support-emoji-back grid size-8 place-items-center rounded-md text-lg hover:bg-muted" aria-label={t("返回快捷表情")} title={t("返回快捷表情")} onClick={onBack}>
          ‹
        </button>
        {EMOJI_CATEGORIES.map((entry, index) => (
          <button
            key={entry.id}
            type="button"
            className={clsx("support-emoji-category grid size-8 place-items-center rounded-md text-base hover:bg-muted", index === current && "bg-muted")}
            aria-label={t(entry.label)}
            title={t(entry.label)}
            aria-pressed={index === current}
            onClick={() => choose(index)}
          >
            {entry.icon}
          </button>
        ))}
      </div>
      <div ref={scroller} className="support-emoji-scroll relative min-h-0 flex-1 overflow-y-auto px-2" onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
        <div className="support-emoji-heading flex h-7 items-center text-xs text-muted-foreground">{t(category.label)}</div>
        <div className="support-emoji-grid-window relative" style={{ height: `${emojiGridHeight(category.emoji.length)}px` }}>
          <div className="support-emoji-grid absolute inset-x-0 grid grid-cols-8 gap-y-[3px]" style={{ top: `${firstRow * EMOJI_ROW_PX}px` }}>
            {category.emoji.slice(start, end).map((emoji) => (
              <button
                key={emoji}
                type="button"
                className={clsx("support-emoji-option grid h-9 place-items-center rounded-md text-xl hover:bg-muted", emoji === selected && "bg-accent/20")}
                aria-label={t(`回应 ${emoji}`)}
                aria-pressed={emoji === selected}
                onClick={(event) => pick(emoji, event)}
              >
                {emoji}
              </button>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
