// The sign-in, registration and reset forms: their fields, the checks before sending, and the
// sending itself with the e-mail code and the captcha where the operator asks for them.
import { useCallback, useRef, useState, type RefObject } from "react";
import { failureText, invoke } from "../../../bridge/bridge";
import {
  allowedSuffixes,
  captchaNeeded,
  captchaTokenKey,
  codeNeeded,
  suffixAllowed,
  suffixError,
  type FormMode,
  type Guest,
  type Subscription,
} from "../../model/accountRules";
import type { Captcha } from "./captcha";
import { SIGNED_OUT_PROFILE } from "./profile";
import { accountRequest } from "./request";
import type { AccountHooks } from "./session";

export interface FormFields {
  email: string;
  password: string;
  confirm: string;
  code: string;
  invite: string;
  showPassword: boolean;
  agreed: boolean;
  keepSignedIn: boolean;
}

export const EMPTY_FIELDS: FormFields = {
  email: "",
  password: "",
  confirm: "",
  code: "",
  invite: "",
  showPassword: false,
  agreed: false,
  keepSignedIn: true,
};

// The flag of a sign-in or sign-out under way, readable at once by work that outlives a render.
export interface Busy {
  submitting: boolean;
  isSubmitting(): boolean;
  setSubmitting(on: boolean): void;
}

export function useBusy(mounted: () => boolean): Busy {
  const [submitting, setSubmitting] = useState(false);
  const now = useRef(submitting);
  now.current = submitting;
  return {
    submitting,
    isSubmitting: () => now.current,
    setSubmitting: (on: boolean) => {
      now.current = on;
      if (mounted()) setSubmitting(on);
    },
  };
}

export interface FormState {
  mode: FormMode;
  fields: FormFields;
  // The mode and fields as they are now, for steps that outlive a render.
  latest: RefObject<{ mode: FormMode; fields: FormFields }>;
  setModeOnly(mode: FormMode): void;
  setFields(change: (was: FormFields) => FormFields): void;
}

export function useFormState(): FormState {
  const [mode, setModeOnly] = useState<FormMode>("login");
  const [fields, setFields] = useState<FormFields>(EMPTY_FIELDS);
  const latest = useRef({ mode, fields });
  latest.current = { mode, fields };
  return { mode, fields, latest, setModeOnly, setFields };
}

export interface SignInInputs {
  form: FormState;
  busy: Busy;
  captcha: Captcha;
  guest: RefObject<Guest | null>;
  hooks: RefObject<AccountHooks>;
  lastSignInEmail: RefObject<string>;
  setError(text: string): void;
  setInfo(text: string): void;
  signedInOrOut(): void;
  reload(fresh: boolean): Promise<Subscription | null>;
}

export interface SignIn {
  setField<K extends keyof FormFields>(key: K, value: FormFields[K]): void;
  setMode(mode: FormMode): void;
  submit(token?: string): Promise<void>;
}

export function useSignIn(inputs: SignInInputs): SignIn {
  const now = useRef(inputs);
  now.current = inputs;
  const { setFields, setModeOnly } = inputs.form;
  const { setError, setInfo } = inputs;
  const resetCaptcha = inputs.captcha.reset;

  const setField = useCallback(
    <K extends keyof FormFields>(key: K, value: FormFields[K]) => {
      setFields((was) => ({ ...was, [key]: value }));
      if (typeof value === "string") setError("");
    },
    [setFields, setError],
  );

  const setMode = useCallback(
    (next: FormMode) => {
      setModeOnly(next);
      setFields((was) => ({ ...was, password: "", confirm: "", code: "", showPassword: false, agreed: false }));
      setError("");
      setInfo("");
      resetCaptcha();
    },
    [setModeOnly, setFields, setError, setInfo, resetCaptcha],
  );

  const submit = useCallback(
    async (token?: string) => {
      const { form, busy, captcha, guest, hooks, lastSignInEmail, reload, signedInOrOut } = now.current;
      if (busy.isSubmitting()) return;
      const { fields: entered, mode: formMode } = form.latest.current!;
      const guestNow = guest.current;
      setError("");
      setInfo("");
      const list = allowedSuffixes(guestNow?.email_whitelist_suffix);
      if (formMode === "register" && !suffixAllowed(entered.email, list)) return setError(suffixError(list));
      if (formMode !== "login" && entered.password !== entered.confirm) return setError("两次密码不一致");
      const withCode = codeNeeded(formMode, guestNow);
      if (withCode && !/^\d{6}$/.test(entered.code)) return setError("请输入六位邮箱验证码");
      const withCaptcha = formMode === "register" && captchaNeeded(guestNow);
      if (withCaptcha && !token) {
        captcha.ask("register", (next) => void submit(next));
        return;
      }
      busy.setSubmitting(true);
      try {
        const payload: Record<string, unknown> = { email: entered.email.trim(), password: entered.password, remember: entered.keepSignedIn };
        if (withCaptcha) payload[captchaTokenKey(guestNow)] = token;
        if (withCode) payload.email_code = entered.code;
        if (formMode === "register" && entered.invite.trim() !== "") payload.invite_code = entered.invite.trim();
        const answer = await accountRequest<{ warning?: unknown } | null>(formMode, payload);
        if (answer && typeof answer === "object" && typeof answer.warning === "string" && answer.warning) setError(answer.warning);
        setFields((was) => ({ ...was, password: "", confirm: "", code: "" }));
        if (formMode === "forgot") {
          setModeOnly("login");
          setInfo("密码已重置，请重新登录");
        } else {
          lastSignInEmail.current = entered.email.trim();
          signedInOrOut();
          await invoke("account_routes_clear").catch(() => undefined);
          hooks.current?.onUpdate?.();
          hooks.current?.onProfile?.({ ...SIGNED_OUT_PROFILE });
          await reload(true);
          setInfo(formMode === "register" ? "注册成功" : "登录成功");
        }
      } catch (failure) {
        setError(failureText(failure));
      } finally {
        if (withCaptcha) captcha.reset();
        busy.setSubmitting(false);
      }
    },
    [setFields, setModeOnly, setError, setInfo],
  );

  return { setField, setMode, submit };
}
