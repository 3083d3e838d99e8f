import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { usePreferences } from "../preferences/PreferencesProvider";
import { textSignature } from "./signature";
import { windowToasts, type ToastKind, type ToastStore } from "./toastStore";

export const ERROR_TOAST_MS = 7000;
export const TOAST_MS = 4000;

export const ToastStoreContext = createContext<ToastStore>(windowToasts);

export interface ToastProps {
  children: ReactNode;
  kind?: ToastKind;
  // Milliseconds; null keeps the message until the declaration goes away.
  duration?: number | null;
}

// A screen renders <Toast> while it wants a message shown; it draws nothing in place.
export function Toast({ children, kind = "success", duration }: ToastProps) {
  const store = useContext(ToastStoreContext);
  const { preferences } = usePreferences();
  const language = preferences.language;
  const signature = textSignature(children);
  const timeout = duration === undefined ? (kind === "error" ? ERROR_TOAST_MS : TOAST_MS) : duration;

  const content = useRef(children);
  content.current = children;
  const lastLanguage = useRef(language);

  useEffect(() => {
    const languageChanged = lastLanguage.current !== language;
    lastLanguage.current = language;
    if (signature === "") return;
    // A timed message that has already been shown does not come back in the new language.
    if (languageChanged && timeout !== null) return;
    const id = store.add(content.current, kind);
    const timer = timeout === null ? undefined : setTimeout(() => store.remove(id), timeout);
    return () => {
      if (timer !== undefined) clearTimeout(timer);
      store.remove(id);
    };
  }, [store, signature, kind, timeout, language]);

  return null;
}
