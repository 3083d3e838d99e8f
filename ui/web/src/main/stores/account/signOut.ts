// Signing out: the operator forgets the session (or keeps the saved login), the account's lines
// and cached views go, and the form comes back with the kept address.
import { useCallback, useRef, type RefObject } from "react";
import { failureText, invoke } from "../../../bridge/bridge";
import { removeItem, STORAGE_KEYS } from "../../../preferences/storage";
import { APPLICATION_ID, removeViewCache } from "../../model/accountRules";
import { trafficStore } from "../traffic";
import type { AccountSession, AccountHooks } from "./session";
import { accountRequest } from "./request";
import { savedLoginEmail } from "./savedLogin";
import { EMPTY_FIELDS, type Busy, type FormState } from "./signIn";

export interface SignOutInputs {
  session: AccountSession;
  form: FormState;
  busy: Busy;
  hooks: RefObject<AccountHooks>;
  lastSignInEmail: RefObject<string>;
  resetCaptcha(): void;
  setError(text: string): void;
  setInfo(text: string): void;
  signedInOrOut(): void;
}

export function useSignOut(inputs: SignOutInputs): () => Promise<void> {
  const now = useRef(inputs);
  now.current = inputs;
  return useCallback(async () => {
    const { session, form, busy, hooks, lastSignInEmail, resetCaptcha, setError, setInfo, signedInOrOut } = now.current;
    if (busy.isSubmitting()) return;
    const keepSignedIn = form.latest.current!.fields.keepSignedIn;
    const user = session.shownUser();
    const resume = trafficStore.pause();
    session.bumpGeneration();
    busy.setSubmitting(true);
    try {
      await accountRequest("logout", { remember: keepSignedIn });
      await invoke("account_routes_clear").catch(() => undefined);
      hooks.current?.onUpdate?.();
      removeViewCache();
      const id = user?.id ?? user?.email;
      if (id !== undefined && id !== null) removeItem("local", `${STORAGE_KEYS.accountViewStem}${APPLICATION_ID}.v1.profile.${String(id)}`);
      session.clearUser();
      signedInOrOut();
      form.setModeOnly("login");
      setError("");
      setInfo("");
      resetCaptcha();
      const email = keepSignedIn ? await savedLoginEmail(lastSignInEmail.current ?? "") : "";
      form.setFields((was) => ({ ...EMPTY_FIELDS, keepSignedIn: was.keepSignedIn, email }));
    } catch (failure) {
      resume();
      setError(failureText(failure));
    } finally {
      busy.setSubmitting(false);
    }
  }, []);
}
