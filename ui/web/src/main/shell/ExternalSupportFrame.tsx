import { useEffect, useRef, useState } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { HIDDEN_INSET, insetFromMessage, toastsPlace, widgetAddress, type ExternalSupport, type WidgetInset } from "../model/supportWidget";
import { useWidgetOrigin } from "../stores/externalSupport";

// The page's toaster reads its place from these (index.css).
const TOASTS_RIGHT = "--toasts-right";
const TOASTS_BOTTOM = "--toasts-bottom";

// The page's toasts move out of the widget's way while it is shown, and back when it goes.
function useToastsClearOf(inset: WidgetInset): void {
  useEffect(() => {
    const style = document.documentElement.style;
    const place = () => {
      const clear = toastsPlace(inset, window.innerWidth, window.innerHeight);
      if (clear) {
        style.setProperty(TOASTS_RIGHT, `${clear.right}px`);
        style.setProperty(TOASTS_BOTTOM, `${clear.bottom}px`);
      } else {
        style.removeProperty(TOASTS_RIGHT);
        style.removeProperty(TOASTS_BOTTOM);
      }
    };
    place();
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("resize", place);
      style.removeProperty(TOASTS_RIGHT);
      style.removeProperty(TOASTS_BOTTOM);
    };
  }, [inset]);
}

// The operator's support widget: its page lies in a transparent frame as large as the window, so
// that it lays itself out as over the whole window, and only the rectangle the widget reports is
// shown, through a window of that size over it; everything outside stays usable. The window is an
// element that cuts off what lies outside it (overflow), which WebKitGTK draws, rather than a
// clip path on the frame, with which it draws nothing of the frame at all.
export function ExternalSupportFrame({ support }: { support: ExternalSupport }) {
  const { t } = usePreferences();
  const origin = useWidgetOrigin();
  const frame = useRef<HTMLIFrameElement>(null);
  const [inset, setInset] = useState(HIDDEN_INSET);
  const settings = JSON.stringify(support);
  useToastsClearOf(inset);

  // A new origin or new settings show nothing until the widget reports where it is.
  useEffect(() => {
    setInset(HIDDEN_INSET);
    const receive = (event: MessageEvent) => {
      const next = insetFromMessage(event, frame.current?.contentWindow ?? null, origin);
      if (next !== null) setInset(next);
    };
    window.addEventListener("message", receive);
    return () => window.removeEventListener("message", receive);
  }, [origin, settings]);

  return (
    <div
      key={`${origin}\u0000${settings}`}
      data-testid="external-support-window"
      style={{
        position: "fixed",
        top: `${inset.top}vh`,
        left: `${inset.left}vw`,
        width: `${Math.max(0, 100 - inset.left - inset.right)}vw`,
        height: `${Math.max(0, 100 - inset.top - inset.bottom)}vh`,
        overflow: "hidden",
        zIndex: 90,
      }}
    >
      <iframe
        ref={frame}
        title={t("第三方客服聊天")}
        src={widgetAddress(origin)}
        sandbox="allow-scripts allow-forms allow-popups allow-same-origin"
        referrerPolicy="no-referrer"
        data-testid="external-support-frame"
        style={{
          position: "absolute",
          top: `${-inset.top}vh`,
          left: `${-inset.left}vw`,
          width: "100vw",
          height: "100vh",
          border: "none",
          background: "transparent",
          colorScheme: "normal",
        }}
      />
    </div>
  );
}
