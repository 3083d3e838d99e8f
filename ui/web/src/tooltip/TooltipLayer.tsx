import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { usePreferences } from "../preferences/PreferencesProvider";
import { placeTooltip } from "./placement";
import { tooltipTarget, tooltipText, wantsTooltip } from "./target";

// Keys that move the focus: Tab between controls, the arrows and their kin inside a group.
const FOCUS_KEYS = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

interface Shown {
  target: HTMLElement;
  text: string;
}

export function TooltipLayer() {
  const { t } = usePreferences();
  const [shown, setShown] = useState<Shown | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const current = useRef<{ target: HTMLElement; title: string | null } | null>(null);
  const element = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const watcher = new MutationObserver(() => follow());
    const hide = () => {
      const active = current.current;
      if (!active) return;
      current.current = null;
      watcher.disconnect();
      // The native tooltip was kept away while ours showed; give the title back.
      if (active.title !== null && !active.target.hasAttribute("title")) {
        active.target.setAttribute("title", active.title);
      }
      setShown(null);
      setPosition(null);
    };

    // The page changes under a shown tooltip: its control goes away with the page it was on (no
    // pointer or focus event says so), or its label changes with what the control now does.
    const follow = () => {
      const active = current.current;
      if (!active) return;
      const target = active.target;
      if (!target.isConnected || !wantsTooltip(target)) {
        hide();
        return;
      }
      const text = tooltipText(target);
      setShown((now) => (now && now.target === target && now.text !== text ? { target, text } : now));
    };
    const show = (from: EventTarget | null) => {
      const target = tooltipTarget(from);
      if (target && current.current?.target === target) return;
      hide();
      if (!target || !wantsTooltip(target)) return;
      const text = tooltipText(target);
      const title = target.getAttribute("title");
      if (title !== null) target.removeAttribute("title");
      current.current = { target, title };
      setShown({ target, text });
      watcher.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ["aria-label", "data-tooltip", "aria-hidden"],
      });
    };

    const pointerOver = (event: PointerEvent) => {
      if (event.pointerType === "touch") return;
      show(event.target);
    };
    const pointerOut = (event: PointerEvent) => {
      const active = current.current;
      if (!active) return;
      const next = event.relatedTarget;
      if (next instanceof Node && active.target.contains(next)) return;
      hide();
    };
    // Focus shows a tooltip only when the user moved it with the keyboard. A dialog focuses its
    // first control as it opens and gives the focus back to its opener as it closes, a window
    // gives it back when it is shown again: nobody is looking for that control, and its tooltip
    // would stand over the dialog until the focus moves on.
    let keyboardMove = false;
    const focusIn = (event: FocusEvent) => {
      if (!keyboardMove) return;
      keyboardMove = false;
      show(event.target);
    };
    const keyDown = (event: KeyboardEvent) => {
      keyboardMove = FOCUS_KEYS.has(event.key);
      if (event.key === "Escape") hide();
    };
    const pointerDown = () => {
      keyboardMove = false;
      hide();
    };

    document.addEventListener("pointerover", pointerOver, true);
    document.addEventListener("pointerout", pointerOut, true);
    document.addEventListener("focusin", focusIn, true);
    document.addEventListener("focusout", hide, true);
    document.addEventListener("pointerdown", pointerDown, true);
    document.addEventListener("keydown", keyDown, true);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("blur", hide);
    window.addEventListener("resize", hide);
    return () => {
      hide();
      document.removeEventListener("pointerover", pointerOver, true);
      document.removeEventListener("pointerout", pointerOut, true);
      document.removeEventListener("focusin", focusIn, true);
      document.removeEventListener("focusout", hide, true);
      document.removeEventListener("pointerdown", pointerDown, true);
      document.removeEventListener("keydown", keyDown, true);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("blur", hide);
      window.removeEventListener("resize", hide);
    };
  }, []);

  useLayoutEffect(() => {
    const tip = element.current;
    if (!shown || !tip) return;
    const box = shown.target.getBoundingClientRect();
    const size = tip.getBoundingClientRect();
    setPosition(
      placeTooltip(
        { left: box.left, top: box.top, width: box.width, height: box.height },
        { width: size.width, height: size.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [shown, t]);

  // Before it is measured the tooltip sits hidden at the origin; placing it sets the
  // position through the CSS object model, which the page's policy allows.
  useLayoutEffect(() => {
    const tip = element.current;
    if (!tip) return;
    tip.style.left = `${position?.left ?? 0}px`;
    tip.style.top = `${position?.top ?? 0}px`;
    tip.style.visibility = position ? "visible" : "hidden";
  }, [position, shown]);

  if (!shown) return null;
  return createPortal(
    <div ref={element} role="tooltip" className="instant-icon-tooltip">
      {t(shown.text)}
    </div>,
    document.body,
  );
}
