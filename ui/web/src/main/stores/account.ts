// The account as the front end sees it, composed of its parts in account/: the session
// (configuration, guest settings, user and subscription), the sign-in, registration and reset
// forms with their e-mail code and captcha, signing out, the device heartbeat, the forced
// sign-out of a revoked device, and the profile the frame shows.
import { useRef, useState } from "react";
import { failureText, invoke } from "../../bridge/bridge";
import { allowedSuffixes, captchaNeeded, codeNeeded, type Brand, type ClientConfig, type FormMode, type Guest, type Subscription, type User } from "../model/accountRules";
import { useToldNotice, type Notice } from "./notice";
import { useCaptcha, type CaptchaDialog } from "./account/captcha";
import { useEmailCode } from "./account/emailCode";
import { useDeviceHeartbeat } from "./account/heartbeat";
import { useForcedSignOut } from "./account/revocation";
import { useAccountSession, type AccountHooks } from "./account/session";
import { useBusy, useFormState, useSignIn, type FormFields } from "./account/signIn";
import { useSignOut } from "./account/signOut";

export { profileOf, type Profile } from "./account/profile";

export interface AccountStore {
  config: ClientConfig | null;
  guest: Guest | null;
  me: User | null;
  sub: Subscription | null;
  signedIn: boolean;
  mode: FormMode;
  fields: FormFields;
  captcha: CaptchaDialog;
  initialising: boolean;
  submitting: boolean;
  sending: boolean;
  cooldownLeft: number; // whole seconds, rounded up
  // Each failure and each piece of news is a notice of its own: the same text twice shows twice.
  error: Notice | null;
  info: Notice | null;
  generation: number;
  // Counts sign-ins through the form and sign-outs; each one earns the next account a fresh
  // automatic line refresh.
  signIns: number;
  suffixes: string[];
  needsCode: boolean;
  needsCaptcha: boolean;
  formEnabled: boolean;
  brand: Brand;
  setField<K extends keyof FormFields>(key: K, value: FormFields[K]): void;
  setMode(mode: FormMode): void;
  clearError(): void;
  start(): Promise<void>;
  reload(fresh: boolean): Promise<Subscription | null>;
  submit(token?: string): Promise<void>;
  sendCode(token?: string): Promise<void>;
  captchaToken(token: string): void;
  closeCaptcha(): void;
  logout(): Promise<void>;
  openPolicy(kind: "terms" | "privacy"): Promise<void>;
  // For work that outlives a render (the line refresh): the generation and the busy flag as they
  // are now, not as the last render saw them.
  currentGeneration(): number;
  currentEmail(): string;
  isSubmitting(): boolean;
  setSubmitting(on: boolean): void;
  clearUser(): void;
}

export function useAccount(hooks: AccountHooks = {}): AccountStore {
  const hooksNow = useRef(hooks);
  hooksNow.current = hooks;
  const [error, setError] = useToldNotice("error");
  const [info, setInfo] = useToldNotice("success");
  const [signIns, setSignIns] = useState(0);
  const signedInOrOut = () => setSignIns((count) => count + 1);
  const lastSignInEmail = useRef("");

  const form = useFormState();
  const captcha = useCaptcha();
  const session = useAccountSession({
    hooks: hooksNow,
    setError,
    keepSignedIn: form.fields.keepSignedIn,
    onSavedEmail: (email) => form.setFields((was) => ({ ...was, email, keepSignedIn: true })),
  });
  const guest = useRef(session.guest);
  guest.current = session.guest;
  const busy = useBusy(session.mounted);
  useDeviceHeartbeat(session.signedInEmail);
  useForcedSignOut(session.clearUser, setError);

  const signIn = useSignIn({ form, busy, captcha, guest, hooks: hooksNow, lastSignInEmail, setError, setInfo, signedInOrOut, reload: session.reload });
  const code = useEmailCode({ form, captcha, guest, mounted: session.mounted, setError, setInfo });
  const logout = useSignOut({
    session,
    form,
    busy,
    hooks: hooksNow,
    lastSignInEmail,
    resetCaptcha: captcha.reset,
    setError,
    setInfo,
    signedInOrOut,
  });

  const openPolicy = async (kind: "terms" | "privacy") => {
    try {
      await invoke("account_open_policy", { kind });
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const { mode } = form;
  const { config } = session;
  return {
    config,
    guest: session.guest,
    me: session.me,
    sub: session.sub,
    signedIn: session.signedIn,
    mode,
    fields: form.fields,
    captcha: captcha.captcha,
    initialising: session.initialising,
    submitting: busy.submitting,
    sending: code.sending,
    cooldownLeft: code.cooldownLeft,
    error,
    info,
    generation: session.generation,
    signIns,
    suffixes: allowedSuffixes(session.guest?.email_whitelist_suffix),
    needsCode: codeNeeded(mode, session.guest),
    needsCaptcha: captchaNeeded(session.guest),
    formEnabled: !session.initialising && config?.settings?.[mode] === true,
    brand: session.brand,
    setField: signIn.setField,
    setMode: signIn.setMode,
    clearError: () => setError(""),
    start: session.start,
    reload: session.reload,
    submit: signIn.submit,
    sendCode: code.sendCode,
    captchaToken: captcha.token,
    closeCaptcha: captcha.close,
    logout,
    openPolicy,
    currentGeneration: session.currentGeneration,
    currentEmail: session.currentEmail,
    isSubmitting: busy.isSubmitting,
    setSubmitting: busy.setSubmitting,
    clearUser: session.clearUser,
  };
}
