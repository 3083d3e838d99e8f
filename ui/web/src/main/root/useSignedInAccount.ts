// The account as the root holds it: the account screen owns the session, and the shell shows
// once someone is signed in, and until the account screen has finished its start. The account's
// lines follow the operator: the connection store reloads them, or reconnects the running line
// when its entry changed.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { displayName } from "../model/overview";
import { profileOf, useAccount } from "../stores/account";
import { RECONNECT_FAILED_PREFIX, useLineRefresh } from "../stores/accountLines";
import type { Client } from "../stores/connection";
import { useProfile } from "../stores/profile";
import type { Profile } from "../shell/Toolbar";

const SIGNED_OUT: Profile = { email: "", name: "", avatar: "", balance: null, plan: "" };

export interface LineRefreshOutputs {
  onError(text: string): void;
  onRouteRefreshing(refreshing: boolean): void;
}

export function useSignedInAccount(client: Client, outputs: LineRefreshOutputs) {
  const [accountStarted, setAccountStarted] = useState(false);
  const account = useAccount({ onInitialised: () => setAccountStarted(true) });
  const accountProfile = useProfile(account.signedIn ? account.me : null);
  const profile: Profile = account.signedIn
    ? {
        ...profileOf(account.me, account.sub),
        name: displayName(accountProfile.profile, account.me),
        avatar: accountProfile.profile.avatar,
      }
    : SIGNED_OUT;
  const { reloadNodes, reconnectCurrent, clearLatency } = client;
  const { onError, onRouteRefreshing } = outputs;
  const lineRefresh = useLineRefresh(account, {
    onUpdate: useCallback(async () => {
      await reloadNodes().catch((failure: unknown) => onError(failureText(failure)));
    }, [reloadNodes, onError]),
    onRoutesRefreshed: useCallback(async () => {
      try {
        await reconnectCurrent(false);
      } catch (failure) {
        onError(`${RECONNECT_FAILED_PREFIX}${failureText(failure)}`);
      }
    }, [reconnectCurrent, onError]),
    onRouteRefreshing,
  });
  useLatencyForgetting(profile.email, clearLatency);
  return { account, accountStarted, accountProfile, profile, lineRefresh, shellShown: account.signedIn || !accountStarted };
}

// Signing out, or in as someone else, leaves no measurement of the previous account's lines.
function useLatencyForgetting(email: string, clearLatency: () => Promise<unknown> | void) {
  const measuredFor = useRef(email);
  useEffect(() => {
    const was = measuredFor.current;
    measuredFor.current = email;
    if (was !== "" && was !== email) void clearLatency();
  }, [email, clearLatency]);
}
