import { clsx } from "clsx";
import { Camera, Copy, Download, FileText, Image, Plus, Reply } from "lucide-react";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { bridge } from "../bridge/bridge";
import { MAIN_WINDOW_LABEL } from "../bridge/environment";
import { WINDOW_EVENTS } from "../bridge/events";
import { EmojiPicker } from "../components/support/EmojiPicker";
import { play, reducedMotion } from "../components/support/motion";
import { usePreferences } from "../preferences/PreferencesProvider";
import { Button } from "../components/ui/button";
import { hideWindow, raiseOverlay, showAndFocus } from "./overlayWindow";
import { QUICK_REACTIONS, type MenuAction, type MenuRequest, type MenuResult } from "./protocol";

const OVERLAY_CLASS = "support-overlay-document";

const ICONS: Record<string, ReactNode> = {
  reply: <Reply size={16} />,
  copy: <Copy size={16} />,
  image: <Image size={16} />,
  video: <Camera size={16} />,
  download: <Download size={16} />,
  file: <FileText size={16} />,
};

function readRequest(value: unknown): MenuRequest {
  const raw = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const actions = Array.isArray(raw.actions)
    ? raw.actions.flatMap((entry): MenuAction[] => {
        const action = (entry ?? {}) as Record<string, unknown>;
        return typeof action.id === "string" && typeof action.label === "string"
          ? [{ id: action.id, label: action.label, icon: typeof action.icon === "string" ? action.icon : "file" }]
          : [];
      })
    : [];
  return {
    x: typeof raw.x === "number" ? raw.x : 8,
    y: typeof raw.y === "number" ? raw.y : 8,
    selected: typeof raw.selected === "string" ? raw.selected : null,
    actions,
  };
}

const POP_IN: Keyframe[] = [
  { opacity: 0, transform: "scale(0.78)" },
  { opacity: 1, transform: "scale(1.025)", offset: 0.7 },
  { opacity: 1, transform: "scale(1)" },
];

// The context menu of a support message, in a window of its own so that it can reach beyond the
// main window. The main window creates it hidden once and moves and shows it for each request.
export function SupportMenuWindow() {
  if (!bridge().insideShell()) return null;
  return <SupportMenu />;
}

function SupportMenu() {
  const { t } = usePreferences();
  const [request, setRequest] = useState<MenuRequest>({ x: 8, y: 8, selected: null, actions: [] });
  const [picker, setPicker] = useState(false);
  // `focused` and `left`: the window took the focus, and lost it again, while it was being shown.
  const state = useRef({ closing: false, shown: false, alive: true, focused: false, left: false });
  const menu = useRef<HTMLDivElement>(null);
  const reactions = useRef<HTMLDivElement>(null);
  const actionList = useRef<HTMLDivElement>(null);

  const close = async () => {
    if (state.current.closing) return;
    state.current.closing = true;
    state.current.shown = false;
    try {
      await hideWindow();
      await bridge().emitTo(MAIN_WINDOW_LABEL, WINDOW_EVENTS.supportMenuClosed);
    } catch (error) {
      console.error("消息菜单关闭失败", error);
    }
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  const choose = async (result: MenuResult) => {
    try {
      await bridge().emitTo(MAIN_WINDOW_LABEL, WINDOW_EVENTS.supportMenuResult, result);
    } catch (error) {
      console.error("消息菜单结果发送失败", error);
    }
    await close();
  };

  useEffect(() => {
    const b = bridge();
    const here = b.currentWindow();
    const flags = state.current;
    flags.alive = true;
    document.documentElement.classList.add(OVERLAY_CLASS);

    const open = async (payload: unknown) => {
      flags.closing = false;
      flags.shown = false;
      flags.focused = false;
      flags.left = false;
      if (!flags.alive) return;
      // The new content must be in place before the window appears, or the old menu flashes.
      flushSync(() => {
        setRequest(readRequest(payload));
        setPicker(false);
      });
      try {
        await showAndFocus();
        flags.shown = true;
        // The window manager may give the focus on the map, and a click elsewhere may take it
        // away before the shell has answered: that click closes the menu all the same.
        if (flags.left) {
          void closeRef.current();
          return;
        }
        if (!reducedMotion()) {
          const timing = { duration: 260, easing: "cubic-bezier(.22, .8, .28, 1)" };
          void play(reactions.current, POP_IN, timing);
          void play(actionList.current, POP_IN, timing);
        }
      } catch (error) {
        console.error("消息菜单打开失败", error);
      }
    };
    const ready = () => b.emitTo(MAIN_WINDOW_LABEL, WINDOW_EVENTS.supportMenuReady);

    let stops: (() => void)[] = [];
    void (async () => {
      try {
        const registered = await Promise.all([
          here.listen(WINDOW_EVENTS.supportMenuOpen, (payload) => void open(payload)),
          here.listen(WINDOW_EVENTS.supportMenuPing, () => void ready().catch((error) => console.error(error))),
        ]);
        if (!flags.alive) {
          registered.forEach((stop) => stop());
          return;
        }
        stops = registered;
        await raiseOverlay();
        if (flags.alive) await ready();
      } catch (error) {
        console.error("消息菜单启动失败", error);
      }
    })();

    // A blur before the window ever had the focus is the hidden window's, not the user's.
    const focus = () => {
      flags.focused = true;
    };
    const blur = () => {
      if (flags.shown) void closeRef.current();
      else if (flags.focused) flags.left = true;
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") void closeRef.current();
    };
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    window.addEventListener("keydown", key);
    return () => {
      flags.alive = false;
      stops.forEach((stop) => stop());
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
      window.removeEventListener("keydown", key);
    };
  }, []);

  const { x, y, selected, actions } = request;
  return (
    <div
      className="support-native-menu-surface fixed inset-0"
      data-window="support-menu"
      onPointerDown={(event) => {
        if (!menu.current?.contains(event.target as Node)) void close();
      }}
    >
      <div
        ref={menu}
        role="menu"
        className="support-attachment-menu support-message-menu absolute flex w-[344px] flex-col gap-2"
        style={{ left: `${x}px`, top: `${y}px` }}
      >
        <div
          className={clsx(
            "support-emoji-warm h-[400px] overflow-hidden rounded-2xl border border-border bg-surface shadow-xl",
            picker ? "support-emoji-ready" : "hidden",
          )}
          aria-hidden={picker ? undefined : "true"}
        >
          <EmojiPicker selected={selected} onPick={(emoji) => void choose({ emoji })} onBack={() => setPicker(false)} />
        </div>
        <div
          ref={reactions}
          hidden={picker}
          className="support-reaction-picker flex items-center gap-0.5 self-start rounded-full border border-border bg-surface px-1.5 py-1 shadow-lg"
          role="group"
          aria-label={t("快捷表情回应")}
        >
          {QUICK_REACTIONS.map((emoji) => (
            <Button variant="plain"
              key={emoji}
              className={clsx("grid size-9 place-items-center rounded-full text-xl transition-transform hover:scale-110 hover:bg-muted", emoji === selected && "bg-accent/20")}
              aria-label={t(`回应 ${emoji}`)}
              aria-pressed={emoji === selected}
              onClick={() => void choose({ emoji })}
            >
              {emoji}
            </Button>
          ))}
          <Button variant="plain"
            className="support-reaction-more grid size-9 place-items-center rounded-full text-muted-foreground hover:bg-muted"
            aria-label={t("更多表情")}
            title={t("更多表情")}
            onClick={() => setPicker(true)}
          >
            <Plus size={18} />
          </Button>
        </div>
        <div
          ref={actionList}
          hidden={picker || actions.length === 0}
          className="support-message-actions flex w-56 flex-col rounded-xl border border-border bg-surface py-1 shadow-lg"
        >
          {actions.map((action, index) => (
            <Fragment key={action.id}>
              {index === 1 && actions.length > 2 ? <div role="separator" className="my-1 h-px bg-border" /> : null}
              <Button variant="plain"
                role="menuitem"
                className="flex items-center gap-2.5 px-3 py-2 text-left text-sm text-foreground hover:bg-muted"
                onClick={() => void choose({ action: action.id })}
              >
                <span className="text-muted-foreground">{ICONS[action.icon] ?? ICONS.file}</span>
                {t(action.label)}
              </Button>
            </Fragment>
          ))}
        </div>
      </div>
    </div>
  );
}
