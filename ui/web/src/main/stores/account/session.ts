// The account session: the operator's client configuration (polled), the guest settings that
// shape registration, the signed-in user and subscription, kept in the account view cache so a
// restart shows them at once.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { failureText, insideShell, invoke } from "../../../bridge/bridge";
import { PAGE_EVENTS } from "../../../bridge/events";
import { removeItem, STORAGE_KEYS } from "../../../preferences/storage";
import {
  APPLICATION_ID,
  endsSession,
  hasPlan,
  readViewCache,
  writeViewCache,
  type Brand,
  type ClientConfig,
  type Guest,
  type Subscription,
  type User,
} from "../../model/accountRules";
import { acceptHelpArticles } from "../helpCentre";
import { ACCOUNT } from "../navigation";
import { usePageRefresh } from "../pageRefresh";
import { setConnectionPolicy, type Policy } from "../policy";
import { visibleInterval } from "../visibility";
import { SIGNED_OUT_PROFILE, useAnnouncedProfile, type ProfileHooks } from "./profile";
import { accountRequest } from "./request";
import { readSavedLogin } from "./savedLogin";

export const CONFIG_POLL_SIGNED_IN_MS = 60_000;
export const CONFIG_POLL_SIGNED_OUT_MS = 10_000;

export interface AccountHooks extends ProfileHooks {
  onUpdate?: () => void;
  onInitialised?: (hasPlan: boolean) => void;
}

export interface SessionInputs {
  hooks: RefObject<AccountHooks>;
  setError(text: string): void;
  // Whether the view cache outlives the window.
  keepSignedIn: boolean;
  // The address of a kept login, read at the start.
  onSavedEmail(email: string): void;
}

export interface AccountSession {
  config: ClientConfig | null;
  guest: Guest | null;
  me: User | null;
  sub: Subscription | null;
  signedIn: boolean;
  signedInEmail: string;
  initialising: boolean;
  generation: number;
  brand: Brand;
  start(): Promise<void>;
  reload(fresh: boolean): Promise<Subscription | null>;
  clearUser(): void;
  bumpGeneration(): void;
  // The user as the last render showed them.
  shownUser(): User | null;
  currentGeneration(): number;
  currentEmail(): string;
  mounted(): boolean;
}

function sameUser(a: User | null, b: User | null): boolean {
  return !!a && !!b && a.id === b.id && a.email === b.email;
}

export function useAccountSession(inputs: SessionInputs): AccountSession {
  const { hooks, setError, keepSignedIn } = inputs;
  const cached = useMemo(() => readViewCache(), []);
  const [config, setConfig] = useState<ClientConfig | null>(cached.config);
  const [guest, setGuest] = useState<Guest | null>(cached.guest);
  const [me, setMe] = useState<User | null>(cached.me);
  const [sub, setSub] = useState<Subscription | null>(cached.sub);
  const [initialising, setInitialising] = useState(true);
  const [generation, setGeneration] = useState(0);
  const generationNow = useRef(0);
  const shown = useRef(me);
  shown.current = me;
  const savedEmail = useRef(inputs.onSavedEmail);
  savedEmail.current = inputs.onSavedEmail;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const bumpGeneration = useCallback(() => {
    generationNow.current += 1;
    setGeneration(generationNow.current);
  }, []);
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
  }, [bumpGeneration]);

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

  const clearLines = useCallback(
    (keys: readonly string[]) => {
      bumpGeneration();
      void invoke("account_routes_clear").catch(() => undefined);
      for (const key of keys) removeItem("local", key);
    },
    [bumpGeneration],
  );

  const reload = useCallback(
    async (fresh: boolean): Promise<Subscription | null> => {
      try {
        const [nextMe, nextSub] = await Promise.all([
          accountRequest<User>("me", { fresh }),
          accountRequest<Subscription>("subscription", { fresh }),
        ]);
        const previous = shown.current;
        if (nextMe?.id !== undefined && nextMe?.id !== null && previous && !sameUser(previous, nextMe)) {
          clearLines([STORAGE_KEYS.latency]);
          setSub(null);
          hooks.current?.onProfile?.({ ...SIGNED_OUT_PROFILE });
          hooks.current?.onUpdate?.();
        }
        if (!hasPlan(nextSub)) {
          clearLines([STORAGE_KEYS.latency, STORAGE_KEYS.node]);
          hooks.current?.onUpdate?.();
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
    [hooks, clearLines, clearUser],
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
        readSavedLogin(),
      ]);
      if (saved.status === "fulfilled" && saved.value?.remember === true) {
        savedEmail.current(typeof saved.value.email === "string" ? saved.value.email : "");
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
      hooks.current?.onInitialised?.(plan);
    }
  }, [hooks, setError, acceptConfig, clearUser, refreshGuest, reload]);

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
    writeViewCache({ config, guest, me, sub }, keepSignedIn);
  }, [config, guest, me, sub, keepSignedIn]);

  const brand = useAnnouncedProfile(hooks, config, me, sub, signedIn);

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

  // Another screen asks for the user and subscription as the operator has them now.
  useEffect(() => {
    const refresh = () => void reload(true).catch(() => undefined);
    window.addEventListener(PAGE_EVENTS.accountRefresh, refresh);
    return () => window.removeEventListener(PAGE_EVENTS.accountRefresh, refresh);
  }, [reload]);

  usePageRefresh([ACCOUNT], () => reload(true));

  return {
    config,
    guest,
    me: signedIn ? me : null,
    sub,
    signedIn,
    signedInEmail,
    initialising,
    generation,
    brand,
    start,
    reload,
    clearUser,
    bumpGeneration,
    shownUser: () => shown.current,
    currentGeneration: () => generationNow.current,
    currentEmail: () => (typeof userNow.current?.email === "string" ? userNow.current.email : ""),
    mounted: () => mounted.current,
  };
}
