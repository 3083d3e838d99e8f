import { Check, CircleAlert, Info, LoaderCircle, X } from "lucide-react";
import { useContext, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { usePreferences } from "../preferences/PreferencesProvider";
import { ToastStoreContext } from "./Toast";
import type { ToastKind } from "./toastStore";

function ToastIcon({ kind }: { kind: ToastKind }) {
  switch (kind) {
    case "loading":
      return <LoaderCircle size={20} className="is-spinning" aria-hidden="true" />;
    case "success":
      return <Check size={14} strokeWidth={3} aria-hidden="true" />;
    case "error":
      return <CircleAlert size={19} aria-hidden="true" />;
    default:
      return <Info size={19} aria-hidden="true" />;
  }
}

export function Toaster() {
  const store = useContext(ToastStoreContext);
  const { t } = usePreferences();
  const toasts = useSyncExternalStore(store.subscribe, store.snapshot, store.snapshot);

  return createPortal(
    <section className="notice-toaster" aria-label={t("操作提示")}>
      {toasts.map((toast) => (
        <div
          key={toast.id}
          className="notice-toast"
          data-kind={toast.kind}
          role={toast.kind === "error" ? "alert" : "status"}
        >
          <span className="notice-toast-icon">
            <ToastIcon kind={toast.kind} />
          </span>
          <div className="notice-toast-text">{t(toast.content)}</div>
          {/* A raw button: the toast layer sits beside components/ui in the layer order and may not
              import its Button; the close mark is styled by the toast's own sheet. */}
          <button
            type="button"
            className="notice-toast-close"
            aria-label={t("关闭提示")}
            onClick={() => store.remove(toast.id)}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ))}
    </section>,
    document.body,
  );
}
