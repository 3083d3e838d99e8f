// The e-mail code of registration and reset, with its 60 s cool-down.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { failureText } from "../../../bridge/bridge";
import { allowedSuffixes, captchaNeeded, captchaTokenKey, suffixAllowed, suffixError, validEmail, type Guest } from "../../model/accountRules";
import { visibleInterval } from "../visibility";
import type { Captcha } from "./captcha";
import { accountRequest } from "./request";
import type { FormState } from "./signIn";

export const CODE_COOLDOWN_MS = 60_000;

export interface EmailCodeInputs {
  form: FormState;
  captcha: Captcha;
  guest: RefObject<Guest | null>;
  mounted(): boolean;
  setError(text: string): void;
  setInfo(text: string): void;
}

export interface EmailCode {
  sending: boolean;
  cooldownLeft: number; // whole seconds, rounded up
  sendCode(token?: string): Promise<void>;
}

export function useEmailCode(inputs: EmailCodeInputs): EmailCode {
  const [sending, setSending] = useState(false);
  const [cooldownEnd, setCooldownEnd] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const latest = useRef({ sending, cooldownEnd, inputs });
  latest.current = { sending, cooldownEnd, inputs };
  const { setError, setInfo } = inputs;

  // The clock of the cool-down.
  const cooling = cooldownEnd > now;
  useEffect(() => {
    if (!cooling) return;
    return visibleInterval(() => setNow(Date.now()), 1000);
  }, [cooling]);

  const sendCode = useCallback(
    async (token?: string) => {
      const state = latest.current;
      const { form, captcha, guest, mounted } = state.inputs;
      if (state.sending || state.cooldownEnd > Date.now()) return;
      const { fields, mode } = form.latest.current!;
      const guestNow = guest.current;
      const email = fields.email.trim();
      setError("");
      setInfo("");
      if (!validEmail(email)) return setError("请输入有效邮箱");
      const list = allowedSuffixes(guestNow?.email_whitelist_suffix);
      if (mode === "register" && !suffixAllowed(email, list)) return setError(suffixError(list));
      const withCaptcha = captchaNeeded(guestNow);
      if (withCaptcha && !token) {
        captcha.ask("email", (next) => void sendCode(next));
        return;
      }
      latest.current.sending = true;
      setSending(true);
      try {
        const payload: Record<string, unknown> = { email, isforget: mode === "forgot" };
        if (withCaptcha) payload[captchaTokenKey(guestNow)] = token;
        await accountRequest("email-code", payload);
        const end = Date.now() + CODE_COOLDOWN_MS;
        latest.current.cooldownEnd = end;
        setCooldownEnd(end);
        setNow(Date.now());
        setInfo("验证码已发送");
      } catch (failure) {
        setError(failureText(failure));
      } finally {
        latest.current.sending = false;
        if (mounted()) setSending(false);
        captcha.reset();
      }
    },
    [setError, setInfo],
  );

  return { sending, cooldownLeft: Math.max(0, Math.ceil((cooldownEnd - now) / 1000)), sendCode };
}
