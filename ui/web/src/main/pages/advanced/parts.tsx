import { clsx } from "clsx";
import type { ReactNode } from "react";
import { Button } from "../../../components/ui/button";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import { Toast } from "../../../toast/Toast";
import type { Notice } from "../../stores/advancedStore";

// The column every advanced page is laid out in.
export function PageColumn({ children }: { children: ReactNode }) {
  return <div className="mx-auto flex w-full max-w-2xl flex-col gap-4">{children}</div>;
}

export function Hint({ children, className }: { children: ReactNode; className?: string }) {
  return <p className={clsx("px-1 text-xs leading-5 text-muted-foreground", className)}>{children}</p>;
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1.5">
      <span className="text-xs font-medium text-muted-foreground">{label}</span>
      {children}
      {hint}
    </label>
  );
}

export function SaveButton({ saving, disabled, onSave }: { saving: boolean; disabled?: boolean; onSave: () => void }) {
  const { t } = usePreferences();
  return (
    <div className="flex justify-end">
      <Button variant="primary" disabled={saving || disabled} onClick={onSave} data-testid="advanced-save">
        {t(saving ? "正在校验…" : "保存配置")}
      </Button>
    </div>
  );
}

// A page's error and information texts, each shown once per change.
export function Notices({ error, info }: { error?: Notice | null; info?: Notice | null }) {
  const { t } = usePreferences();
  return (
    <>
      {error && (
        <Toast key={`e${error.id}`} kind="error">
          {t(error.text)}
        </Toast>
      )}
      {info && (
        <Toast key={`i${info.id}`} kind="success">
          {t(info.text)}
        </Toast>
      )}
    </>
  );
}

export function StatusText({ tone, children, title }: { tone: "success" | "unavailable" | "neutral"; children: ReactNode; title?: string }) {
  return (
    <span
      className={clsx(
        "text-sm",
        tone === "success" && "text-success",
        tone === "unavailable" && "text-danger",
        tone === "neutral" && "text-muted-foreground",
      )}
      data-tooltip={title}
      title={title}
      data-tone={tone}
    >
      {children}
    </span>
  );
}
