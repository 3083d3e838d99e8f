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

// A store's latest message of one kind, and the function that tells the next one ("" takes it
// away). Failures and news are events, not text held as state: a declaration whose text did not
// change is the same message, so a failure told as plain text shows once however often it
// comes back.
export function useToldNotice(kind: ToastKind): readonly [Notice | null, (text: string) => void] {
  const [notice, setNotice] = useState<Notice | null>(null);
  const tell = useCallback((text: string) => setNotice(text === "" ? null : noticeOf(kind, text)), [kind]);
  return [notice, tell] as const;
}
