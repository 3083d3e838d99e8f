// The captcha dialog in front of a registration or an e-mail code: the step that asked for it
// goes on with the token the dialog hands over.
import { useCallback, useRef, useState } from "react";

export type CaptchaPurpose = "register" | "email";

export interface CaptchaDialog {
  open: boolean;
  purpose: CaptchaPurpose;
  reset: number;
}

export interface Captcha {
  captcha: CaptchaDialog;
  // Opens the dialog; `next` runs with the token.
  ask(purpose: CaptchaPurpose, next: (token: string) => void): void;
  token(token: string): void;
  close(): void;
  // Closes the dialog and makes a fresh challenge for the next time.
  reset(): void;
}

export function useCaptcha(): Captcha {
  const [captcha, setCaptcha] = useState<CaptchaDialog>({ open: false, purpose: "register", reset: 0 });
  const pending = useRef<null | ((token: string) => void)>(null);

  const reset = useCallback(() => setCaptcha((was) => ({ open: false, purpose: was.purpose, reset: was.reset + 1 })), []);

  const ask = useCallback((purpose: CaptchaPurpose, next: (token: string) => void) => {
    pending.current = next;
    setCaptcha((was) => ({ ...was, open: true, purpose }));
  }, []);

  const token = useCallback((value: string) => {
    if (!value) return;
    const next = pending.current;
    pending.current = null;
    setCaptcha((was) => ({ ...was, open: false }));
    next?.(value);
  }, []);

  const close = useCallback(() => {
    pending.current = null;
    reset();
  }, [reset]);

  return { captcha, ask, token, close, reset };
}
