import { useCallback, useRef, useState } from "react";
import type { ToastKind } from "../../toast/toastStore";

export interface Notice {
  id: number;
  kind: ToastKind;
  text: string;
}

// The latest message a screen shows as a toast; each call makes a new one, so the same text
// shown twice appears twice.
export function useNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const count = useRef(0);
  const show = useCallback((kind: ToastKind, text: string) => {
    count.current += 1;
    setNotice({ id: count.current, kind, text });
  }, []);
  return { notice, show };
}

let made = 0;

// A message of its own identity, for stores that hand one to their screen.
export function noticeOf(kind: ToastKind, text: string): Notice {
  made += 1;
  return { id: made, kind, text };
}
