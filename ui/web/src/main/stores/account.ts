// The account session as the front end sees it: the operator's client configuration, the guest
// settings that shape registration, the signed-in user and subscription, and the sign-in,
// registration and reset forms with their e-mail code and captcha steps. Every operator request
// of the front end goes through accountRequest, so a revoked device is signed out from any screen.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { PAGE_EVENTS } from "../../bridge/events";
import { removeItem, STORAGE_KEYS } from "../../preferences/storage";
import { ACCOUNT } from "./navigation";
import { useToldNotice, type Notice } from "./notice";
import { usePageRefresh } from "./pageRefresh";
import { trafficStore } from "./traffic";
import { acceptHelpArticles } from "./helpCentre";
import { setConnectionPolicy, type Policy } from "./policy";
import {
  allowedSuffixes,
  APPLICATION_ID,
  brandOf,
  captchaNeeded,
  captchaTokenKey,
  codeNeeded,
  endsSession,
  hasPlan,
  isRevocation,
  readViewCache,
  removeViewCache,
  suffixAllowed,
  suffixError,
  validEmail,
  writeViewCache,
  type Brand,
  type ClientConfig,
  type FormMode,
  type Guest,
  type Subscription,
  type User,
} from "../model/accountRules";
import { visibleInterval } from "./visibility";

export const CONFIG_POLL_SIGNED_IN_MS = 60_000;
export const CONFIG_POLL_SIGNED_OUT_MS = 10_000;
export const HEARTBEAT_BASE_MS = 180_000;
export const HEARTBEAT_SPREAD_MS = 120_000;
export const CODE_COOLDOWN_MS = 60_000;

export const REVOKED_MESSAGE = "设备已下线，请重新登录";

// One operator request; a rejected call first passes the revocation check.
export async function accountRequest<T = unknown>(action: string, payload: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>("account_request", { action, payload });
  } catch (failure) {
    const text = failureText(failure);
    if (isRevocation(text)) window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionRevoked));
    throw failure;
  }
}

export interface Profile {
  email: string;
  name: string;
  avatar: string;
  balance: number | null;
  plan: string;
}

export const SIGNED_OUT_PROFILE: Profile = { email: "", name: "", avatar: "", balance: null, plan: "" };

export function profileOf(me: User | null, sub: Subscription | null): Profile {
  if (!me) return SIGNED_OUT_PROFILE;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    email: text(me.email),
    name: text(me.nickname) || text(me.name),
    avatar: "",
    balance: typeof me.balance === "number" ? me.balance : null,
    plan: text(sub?.plan?.name),
  };
}

export interface AccountHooks {
  onUpdate?: () => void;
  onBrand?: (brand: Brand) => void;
  onProfile?: (profile: Profile) => void;
  onInitialised?: (hasPlan: boolean) => void;
}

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

const EMPTY_FIELDS: FormFields = {
  email: "",
  password: "",
  confirm: "",
  code: "",
  invite: "",
  showPassword: false,
  agreed: false,
  keepSignedIn: true,
};

export type CaptchaPurpose = "register" | "email";

export interface CaptchaDialog {
  open: boolean;
  purpose: CaptchaPurpose;
  reset: number;
}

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

function sameUser(a: User | null, b: User | null): boolean {
  return !!a && !!b && a.id === b.id && a.email === b.email;
}

export function useAccount(hooks: AccountHooks = {}): AccountStore {
  const cached = useMemo(() => readViewCache(), []);
  const [config, setConfig] = useState<ClientConfig | null>(cached.config);
  const [guest, setGuest] = useState<Guest | null>(cached.guest);
  const [me, setMe] = useState<User | null>(cached.me);
  const [sub, setSub] = useState<Subscription | null>(cached.sub);
  const [mode, setModeState] = useState<FormMode>("login");
  const [fields, setFields] = useState<FormFields>(EMPTY_FIELDS);
  const [captcha, setCaptcha] = useState<CaptchaDialog>({ open: false, purpose: "register", reset: 0 });
  const [initialising, setInitialising] = useState(true);
  const [submitting, setSubmitting] = useState(false);
  const [sending, setSending] = useState(false);
  const [cooldownEnd, setCooldownEnd] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [error, setError] = useToldNotice("error");
  const [info, setInfo] = useToldNotice("success");
  const [generation, setGeneration] = useState(0);
  const [signIns, setSignIns] = useState(0);
  const generationNow = useRef(0);

  const latest = useRef({ config, guest, me, sub, mode, fields, submitting, sending, cooldownEnd, hooks });
  latest.current = { config, guest, me, sub, mode, fields, submitting, sending, cooldownEnd, hooks };
  const lastSignInEmail = useRef("");
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const bumpGeneration = () => {
    generationNow.current += 1;
    setGeneration(generationNow.current);
  };
  const userNow = useRef<User | null>(me);
  const storeMe = (next: User | null) => {
    userNow.current = next;
    setMe(next);
  };
  // Whatever ran for the user who is gone stops at its next step.
  const clearUser = useCallback(() => {
    bumpGeneration();
    storeMe(null);
    setSub(null);
  }, []);

  const acceptConfig = useCallback((next: ClientConfig) => {
    setConfig(next);
    // The configuration's settings are the connection policy, and its help articles the help
    // centre's; both stores announce the change to their own readers.
    setConnectionPolicy((next.settings ?? null) as Policy | null);
    acceptHelpArticles(next.settings?.help_articles);
  }, []);

  const refreshGuest = useCallback(() => {
    accountRequest<Guest>("guest")
      .then((answer) => {
        if (mounted.current && answer && typeof answer === "object") setGuest(answer);
      })
      .catch(() => undefined);
  }, []);

  const clearLines = useCallback((keys: readonly string[]) => {
    bumpGeneration();
    void invoke("account_routes_clear").catch(() => undefined);
    for (const key of keys) removeItem("local", key);
  }, []);

  const reload = useCallback(
    async (fresh: boolean): Promise<Subscription | null> => {
      try {
        const [nextMe, nextSub] = await Promise.all([
          accountRequest<User>("me", { fresh }),
          accountRequest<Subscription>("subscription", { fresh }),
        ]);
        const previous = latest.current.me;
        if (nextMe?.id !== undefined && nextMe?.id !== null && previous && !sameUser(previous, nextMe)) {
          clearLines([STORAGE_KEYS.latency]);
          setSub(null);
          latest.current.hooks.onProfile?.({ ...SIGNED_OUT_PROFILE });
          latest.current.hooks.onUpdate?.();
        }
        if (!hasPlan(nextSub)) {
          clearLines([STORAGE_KEYS.latency, STORAGE_KEYS.node]);
          latest.current.hooks.onUpdate?.();
        }
        storeMe(nextMe ?? null);
        setSub(nextSub ?? null);
        window.dispatchEvent(new CustomEvent(PAGE_EVENTS.accountReady));
        return nextSub ?? null;
      } catch (failure) {
        if (endsSession(failureText(failure))) clearUser();
        throw failure;
      }
    },
    [clearLines, clearUser],
  );

  const start = useCallback(async () => {
    setInitialising(true);
    setError("");
    let plan = false;
    try {
      if (!insideShell()) throw "请在客户端内登录";
      const [session, configured, saved] = await Promise.allSettled([
        accountRequest("session"),
        accountRequest<ClientConfig>("config"),
        accountRequest<{ remember?: unknown; email?: unknown }>("saved-login"),
      ]);
      if (saved.status === "fulfilled" && saved.value?.remember === true) {
        const email = typeof saved.value.email === "string" ? saved.value.email : "";
        setFields((was) => ({ ...was, email, keepSignedIn: true }));
      }
      if (configured.status === "rejected") throw configured.reason;
      if (configured.value?.application_id !== APPLICATION_ID) throw "客户端与服务配置不匹配";
      acceptConfig(configured.value);
      refreshGuest();
      try {
        if (session.status === "rejected") throw session.reason;
        plan = hasPlan(await reload(true));
      } catch (failure) {
        const text = failureText(failure);
        if (endsSession(text)) clearUser();
        else setError(text);
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      if (mounted.current) setInitialising(false);
      latest.current.hooks.onInitialised?.(plan);
    }
  }, [acceptConfig, clearUser, refreshGuest, reload]);

  // Start once when mounted.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void start();
  }, [start]);

  const signedIn = !!me && me.id !== undefined && me.id !== null;
  const signedInEmail = signedIn && typeof me?.email === "string" ? me.email : "";

  // The cache follows every change once the configuration is known.
  useEffect(() => {
    writeViewCache({ config, guest, me, sub }, fields.keepSignedIn);
  }, [config, guest, me, sub, fields.keepSignedIn]);

  const brand = useMemo(() => brandOf(config), [config]);
  useEffect(() => {
    latest.current.hooks.onBrand?.(brand);
  }, [brand]);
  useEffect(() => {
    latest.current.hooks.onProfile?.(profileOf(signedIn ? me : null, sub));
  }, [me, sub, signedIn]);

  // Configuration poll.
  useEffect(() => {
    let polling = false;
    let live = true;
    const poll = async () => {
      if (polling || !insideShell() || document.visibilityState === "hidden") return;
      polling = true;
      const forEmail = signedInEmail;
      try {
        const next = await accountRequest<ClientConfig>("config");
        if (!live || forEmail !== signedInEmail) return;
        if (next?.application_id === APPLICATION_ID) {
          acceptConfig(next);
          if (!forEmail) refreshGuest();
        }
      } catch {
        // Polls are silent; the next one tries again.
      } finally {
        polling = false;
      }
    };
    const stopTimer = visibleInterval(() => void poll(), signedInEmail ? CONFIG_POLL_SIGNED_IN_MS : CONFIG_POLL_SIGNED_OUT_MS);
    const onFocus = () => void poll();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      stopTimer();
      window.removeEventListener("focus", onFocus);
    };
  }, [signedInEmail, acceptConfig, refreshGuest]);

  // Device heartbeat while signed in.
  useEffect(() => {
    if (!signedInEmail || !insideShell()) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const schedule = () => {
      timer = setTimeout(() => {
        invoke("account_request", { action: "device-heartbeat", payload: {} })
          .catch((failure: unknown) => {
            if (isRevocation(failureText(failure))) window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionRevoked));
          })
          .finally(() => {
            if (live) schedule();
          });
      }, HEARTBEAT_BASE_MS + Math.random() * HEARTBEAT_SPREAD_MS);
    };
    schedule();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [signedInEmail]);

  // Forced sign-out.
  useEffect(() => {
    const revoked = async () => {
      await invoke("account_forget").catch(() => undefined);
      clearUser();
      setError(REVOKED_MESSAGE);
      try {
        await invoke("core_stop");
      } catch (failure) {
        setError(`设备已下线，断开失败：${failureText(failure)}`);
      }
      window.dispatchEvent(new CustomEvent(PAGE_EVENTS.accountRevoked));
    };
    const refresh = () => void reload(true).catch(() => undefined);
    const onRevoked = () => void revoked();
    window.addEventListener(PAGE_EVENTS.sessionRevoked, onRevoked);
    window.addEventListener(PAGE_EVENTS.accountRefresh, refresh);
    return () => {
      window.removeEventListener(PAGE_EVENTS.sessionRevoked, onRevoked);
      window.removeEventListener(PAGE_EVENTS.accountRefresh, refresh);
    };
  }, [clearUser, reload]);

  usePageRefresh([ACCOUNT], () => reload(true));

  // The clock of the code cool-down.
  const cooling = cooldownEnd > now;
  useEffect(() => {
    if (!cooling) return;
    return visibleInterval(() => setNow(Date.now()), 1000);
  }, [cooling]);

  const suffixes = useMemo(() => allowedSuffixes(guest?.email_whitelist_suffix), [guest]);
  const needsCode = codeNeeded(mode, guest);
  const needsCaptcha = captchaNeeded(guest);
  const formEnabled = !initialising && config?.settings?.[mode] === true;

  const resetCaptcha = useCallback(() => setCaptcha((was) => ({ open: false, purpose: was.purpose, reset: was.reset + 1 })), []);
  const pending = useRef<null | ((token: string) => void)>(null);

  const setField = useCallback(<K extends keyof FormFields>(key: K, value: FormFields[K]) => {
    setFields((was) => ({ ...was, [key]: value }));
    if (typeof value === "string") setError("");
  }, []);

  const setMode = useCallback(
    (next: FormMode) => {
      setModeState(next);
      setFields((was) => ({ ...was, password: "", confirm: "", code: "", showPassword: false, agreed: false }));
      setError("");
      setInfo("");
      resetCaptcha();
    },
    [resetCaptcha],
  );

  const submit = useCallback(
    async (token?: string) => {
      const state = latest.current;
      if (state.submitting) return;
      const { fields: form, mode: formMode, guest: guestNow } = state;
      setError("");
      setInfo("");
      const list = allowedSuffixes(guestNow?.email_whitelist_suffix);
      if (formMode === "register" && !suffixAllowed(form.email, list)) return setError(suffixError(list));
      if (formMode !== "login" && form.password !== form.confirm) return setError("两次密码不一致");
      const withCode = codeNeeded(formMode, guestNow);
      if (withCode && !/^\d{6}$/.test(form.code)) return setError("请输入六位邮箱验证码");
      const withCaptcha = formMode === "register" && captchaNeeded(guestNow);
      if (withCaptcha && !token) {
        pending.current = (next) => void submit(next);
        setCaptcha((was) => ({ ...was, open: true, purpose: "register" }));
        return;
      }
      latest.current.submitting = true;
      setSubmitting(true);
      try {
        const payload: Record<string, unknown> = { email: form.email.trim(), password: form.password, remember: form.keepSignedIn };
        if (withCaptcha) payload[captchaTokenKey(guestNow)] = token;
        if (withCode) payload.email_code = form.code;
        if (formMode === "register" && form.invite.trim() !== "") payload.invite_code = form.invite.trim();
        const answer = await accountRequest<{ warning?: unknown } | null>(formMode, payload);
        if (answer && typeof answer === "object" && typeof answer.warning === "string" && answer.warning) setError(answer.warning);
        setFields((was) => ({ ...was, password: "", confirm: "", code: "" }));
        if (formMode === "forgot") {
          setModeState("login");
          setInfo("密码已重置，请重新登录");
        } else {
          lastSignInEmail.current = form.email.trim();
          setSignIns((count) => count + 1);
          await invoke("account_routes_clear").catch(() => undefined);
          latest.current.hooks.onUpdate?.();
          latest.current.hooks.onProfile?.({ ...SIGNED_OUT_PROFILE });
          await reload(true);
          setInfo(formMode === "register" ? "注册成功" : "登录成功");
        }
      } catch (failure) {
        setError(failureText(failure));
      } finally {
        if (withCaptcha) resetCaptcha();
        latest.current.submitting = false;
        if (mounted.current) setSubmitting(false);
      }
    },
    [reload, resetCaptcha],
  );

  const sendCode = useCallback(
    async (token?: string) => {
      const state = latest.current;
      if (state.sending || state.cooldownEnd > Date.now()) return;
      const email = state.fields.email.trim();
      setError("");
      setInfo("");
      if (!validEmail(email)) return setError("请输入有效邮箱");
      const list = allowedSuffixes(state.guest?.email_whitelist_suffix);
      if (state.mode === "register" && !suffixAllowed(email, list)) return setError(suffixError(list));
      const withCaptcha = captchaNeeded(state.guest);
      if (withCaptcha && !token) {
        pending.current = (next) => void sendCode(next);
        setCaptcha((was) => ({ ...was, open: true, purpose: "email" }));
        return;
      }
      latest.current.sending = true;
      setSending(true);
      try {
        const payload: Record<string, unknown> = { email, isforget: state.mode === "forgot" };
        if (withCaptcha) payload[captchaTokenKey(state.guest)] = token;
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
        if (mounted.current) setSending(false);
        resetCaptcha();
      }
    },
    [resetCaptcha],
  );

  const captchaToken = useCallback((token: string) => {
    if (!token) return;
    const next = pending.current;
    pending.current = null;
    setCaptcha((was) => ({ ...was, open: false }));
    next?.(token);
  }, []);

  const closeCaptcha = useCallback(() => {
    pending.current = null;
    resetCaptcha();
  }, [resetCaptcha]);

  const logout = useCallback(async () => {
    const state = latest.current;
    if (state.submitting) return;
    const resume = trafficStore.pause();
    bumpGeneration();
    latest.current.submitting = true;
    setSubmitting(true);
    try {
      await accountRequest("logout", { remember: state.fields.keepSignedIn });
      await invoke("account_routes_clear").catch(() => undefined);
      latest.current.hooks.onUpdate?.();
      const user = state.me;
      removeViewCache();
      const id = user?.id ?? user?.email;
      if (id !== undefined && id !== null) removeItem("local", `${STORAGE_KEYS.accountViewStem}${APPLICATION_ID}.v1.profile.${String(id)}`);
      clearUser();
      setSignIns((count) => count + 1);
      setModeState("login");
      setError("");
      setInfo("");
      resetCaptcha();
      let email = "";
      if (state.fields.keepSignedIn) {
        try {
          const saved = await accountRequest<{ remember?: unknown; email?: unknown }>("saved-login");
          email = saved?.remember === true && typeof saved.email === "string" ? saved.email : lastSignInEmail.current;
        } catch {
          email = lastSignInEmail.current;
        }
      }
      setFields((was) => ({ ...EMPTY_FIELDS, keepSignedIn: was.keepSignedIn, email }));
    } catch (failure) {
      resume();
      setError(failureText(failure));
    } finally {
      latest.current.submitting = false;
      if (mounted.current) setSubmitting(false);
    }
  }, [clearUser, resetCaptcha]);

  const openPolicy = useCallback(async (kind: "terms" | "privacy") => {
    try {
      await invoke("account_open_policy", { kind });
    } catch (failure) {
      setError(failureText(failure));
    }
  }, []);

  const cooldownLeft = Math.max(0, Math.ceil((cooldownEnd - now) / 1000));

  return {
    config,
    guest,
    me: signedIn ? me : null,
    sub,
    signedIn,
    mode,
    fields,
    captcha,
    initialising,
    submitting,
    sending,
    cooldownLeft,
    error,
    info,
    generation,
    signIns,
    suffixes,
    needsCode,
    needsCaptcha,
    formEnabled,
    brand,
    setField,
    setMode,
    clearError: () => setError(""),
    start,
    reload,
    submit,
    sendCode,
    captchaToken,
    closeCaptcha,
    logout,
    openPolicy,
    currentGeneration: () => generationNow.current,
    currentEmail: () => (typeof userNow.current?.email === "string" ? userNow.current.email : ""),
    isSubmitting: () => latest.current.submitting,
    setSubmitting: (on: boolean) => {
      latest.current.submitting = on;
      if (mounted.current) setSubmitting(on);
    },
    clearUser,
  };
}
