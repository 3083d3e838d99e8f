import { useEffect, useRef, useState } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { clipFromMessage, HIDDEN_CLIP, widgetAddress, type ExternalSupport } from "../model/supportWidget";
import { useWidgetOrigin } from "../stores/externalSupport";

// The operator's support widget: a transparent frame over the whole window, clipped to the
// rectangle the widget reports, so everything outside it stays usable.
export function ExternalSupportFrame({ support }: { support: ExternalSupport }) {
  const { t } = usePreferences();
  const origin = useWidgetOrigin();
  const frame = useRef<HTMLIFrameElement>(null);
  const [clip, setClip] = useState(HIDDEN_CLIP);
  const settings = JSON.stringify(support);

  // A new origin or new settings show nothing until the widget reports where it is.
  useEffect(() => {
    setClip(HIDDEN_CLIP);
    const receive = (event: MessageEvent) => {
      const next = clipFromMessage(event, frame.current?.contentWindow ?? null, origin);
      if (next !== null) setClip(next);
    };
    window.addEventListener("message", receive);
    return () => window.removeEventListener("message", receive);
  }, [origin, settings]);

  return (
    <iframe
      key={`${origin}\u0000${settings}`}
      ref={frame}
      title={t("第三方客服聊天")}
      src={widgetAddress(origin)}
      sandbox="allow-scripts allow-forms allow-popups allow-same-origin"
      referrerPolicy="no-referrer"
      data-testid="external-support-frame"
      style={{
        position: "fixed",
        inset: 0,
        width: "100%",
        height: "100%",
        border: "none",
        background: "transparent",
        colorScheme: "normal",
        zIndex: 90,
        clipPath: clip,
      }}
    />
  );
}
