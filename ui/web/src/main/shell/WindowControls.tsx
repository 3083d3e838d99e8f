import { clsx } from "clsx";
import { Copy, Minus, Square, X } from "lucide-react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import type { WindowAction } from "../stores/desktop";
import type { Notice } from "../stores/notice";

export interface WindowControlsProps {
  maximized: boolean;
  error: Notice | null;
  onAction: (action: WindowAction) => void;
  floating?: boolean;
}

// The window's own buttons: the window has no system frame. Closing hides the window; the
// program keeps running in the tray.
export function WindowControls({ maximized, error, onAction, floating = false }: WindowControlsProps) {
  const { t } = usePreferences();
  const maximizeLabel = maximized ? t("还原窗口") : t("最大化");
  return (
    <div
      role="group"
      aria-label={t("窗口控制")}
      data-no-drag
      className={clsx("flex items-center gap-0.5", floating && "fixed top-2 right-2 z-40")}
    >
      <Button variant="ghost" size="icon" className="size-8" aria-label={t("最小化")} onClick={() => onAction("minimize")}>
        <Minus size={15} aria-hidden="true" />
      </Button>
      <Button variant="ghost" size="icon" className="size-8" aria-label={maximizeLabel} onClick={() => onAction("maximize")}>
        {maximized ? <Copy size={13} aria-hidden="true" /> : <Square size={13} aria-hidden="true" />}
      </Button>
      <Button
        variant="ghost"
        size="icon"
        className="size-8 hover:bg-danger hover:text-white"
        aria-label={t("关闭窗口")}
        onClick={() => onAction("close")}
      >
        <X size={16} aria-hidden="true" />
      </Button>
      {error && (
        <Toast kind="error" key={error.id}>
          {t(error.text)}
        </Toast>
      )}
    </div>
  );
}
