// Keeps the account's lines in step with the operator: fetches the subscription text, turns it
// into lines, stores them as the account subscription and has the connection store reload or
// reconnect. Runs by hand, on the operator's schedule, and once after each sign-in.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { afterFailure, afterSuccess, FRESH_SCHEDULE, refreshDue, refreshIntervalMs, type RefreshSchedule } from "../model/overview";
import { endsSession, hasPlan, isRevocation, truthy, type ClientConfig } from "../model/accountRules";
import type { AccountStore } from "./account";
import { accountRequest } from "./account/request";
import { withoutNotices } from "./lines";
import { visibleInterval } from "./visibility";

export const CHECK_INTERVAL_MS = 30_000;
export const ACCOUNT_SUBSCRIPTION_NAME = "账号订阅";
export const REFRESH_PATH = "/api/client/subscription/refresh";
// The backend takes as the account's lines only those stored under the refresh address at the
// origin the program was built with, whichever gateway answers at the moment.
export const ACCOUNT_REFRESH_ADDRESS = `${__CORVANE_DEFAULT_API_ORIGIN__}${REFRESH_PATH}`;
export const RECONNECT_FAILED_PREFIX = "线路已更新，重连失败：";

export interface LineRefreshHooks {
  // Reload the line list.
  onUpdate: () => Promise<void>;
  // Reconnect the current line with the refreshed lines; reports its own failure.
  onRoutesRefreshed: () => Promise<void>;
  // A manual refresh runs, or waits for the account to settle.
  onRouteRefreshing: (busy: boolean) => void;
}

export interface LineRefreshFeedback {
  error: string;
  info: string;
  loading: boolean;
}

export interface LineRefreshStore extends LineRefreshFeedback {
  refresh(automatic: boolean, forced: boolean): Promise<void>;
  schedule(): RefreshSchedule;
}

interface SubscriptionSummary {
  id: string;
  account?: boolean;
  routeRevision?: number;
}

interface SubscriptionContent {
  text?: unknown;
  kvrNodes?: unknown;
  legacyWarning?: unknown;
  kvrWarning?: unknown;
}

function subscriptionOn(config: ClientConfig | null): boolean {
  return truthy(config?.settings?.subscription);
}

function accountSubscription(list: unknown): SubscriptionSummary | undefined {
  return Array.isArray(list) ? (list as SubscriptionSummary[]).find((entry) => entry?.account === true) : undefined;
}

export function refreshedText(count: number, warnings: readonly unknown[]): string {
  const extra = warnings.filter((warning): warning is string => typeof warning === "string" && warning !== "");
  return [`已更新 ${count} 条线路`, ...extra].join("；");
}

export function useLineRefresh(account: AccountStore, hooks: LineRefreshHooks): LineRefreshStore {
  const [feedback, setFeedback] = useState<LineRefreshFeedback>({ error: "", info: "", loading: false });
  const latest = useRef({ account, hooks });
  latest.current = { account, hooks };
  const lock = useRef(false);
  const schedule = useRef<RefreshSchedule>(FRESH_SCHEDULE);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const show = (next: Partial<LineRefreshFeedback>) => {
    if (mounted.current) setFeedback((was) => ({ ...was, ...next }));
  };

  const email = account.signedIn && typeof account.me?.email === "string" ? account.me.email : "";
  // Each account starts with a fresh schedule, and without what was said about the last one's lines.
  useEffect(() => {
    schedule.current = FRESH_SCHEDULE;
    setFeedback((was) => (was.error || was.info ? { ...was, error: "", info: "" } : was));
  }, [email]);

  const refresh = useCallback(async (automatic: boolean, forced: boolean) => {
    const { account: start, hooks: calls } = latest.current;
    const manual = !automatic;
    if (start.isSubmitting() || !start.signedIn || (automatic && !forced && !subscriptionOn(start.config)) || lock.current) {
      // The root marked the lines busy when it asked; nothing runs that would clear the mark.
      if (manual && !lock.current) calls.onRouteRefreshing(false);
      return;
    }
    lock.current = true;
    const generation = start.currentGeneration();
    const forEmail = start.currentEmail();
    const current = () => {
      const now = latest.current.account;
      return (
        now.currentGeneration() === generation &&
        now.currentEmail() === forEmail &&
        (manual || forced || subscriptionOn(now.config))
      );
    };
    // Operator failures pass the revocation check on their way out already.
    let operatorStep = false;
    const operator = async <T>(action: string): Promise<T> => {
      operatorStep = true;
      try {
        return await accountRequest<T>(action);
      } finally {
        operatorStep = false;
      }
    };
    try {
      if (manual) {
        calls.onRouteRefreshing(true);
        show({ error: "", info: "", loading: true });
      }
      start.setSubmitting(true);
      let sub = start.sub;
      if (!hasPlan(sub)) {
        operatorStep = true;
        sub = await start.reload(true);
        operatorStep = false;
        if (!current()) return;
      }
      if (!hasPlan(sub)) {
        if (manual) show({ error: "请先购买套餐" });
        return;
      }
      const content = (await operator<SubscriptionContent | null>("subscription-content")) ?? {};
      if (!current()) return;
      const text = typeof content.text === "string" ? content.text : "";
      // The subscription parser and its YAML reader are fetched apart: only an account with a
      // plan needs them, and never for the first screen.
      const { airportRules, parseAccountText } = await import("../model/subscriptionText");
      if (!current()) return;
      const parsed = parseAccountText(text, content.kvrNodes);
      const nodes = withoutNotices(parsed.nodes);
      if (nodes.length === 0) {
        await invoke("account_routes_clear");
        if (!current()) return;
        await latest.current.hooks.onUpdate();
        // The operator answered; asking again every check would not bring lines sooner.
        schedule.current = afterSuccess(Date.now());
        if (manual) show({ error: "暂无可用线路" });
        return;
      }
      const before = accountSubscription(await invoke("subscriptions_list"));
      if (!current()) return;
      const name = typeof latest.current.account.config?.settings?.name === "string" ? latest.current.account.config.settings.name.trim() : "";
      await invoke("subscription_save", {
        id: before?.id ?? null,
        name: name || ACCOUNT_SUBSCRIPTION_NAME,
        url: ACCOUNT_REFRESH_ADDRESS,
        nodes,
        airportRules: airportRules(text),
        usage: null,
      });
      if (!current()) return;
      const after = accountSubscription(await invoke("subscriptions_list"));
      if (!current()) return;
      const unchanged = typeof before?.routeRevision === "number" && after?.routeRevision === before.routeRevision;
      if (unchanged) await latest.current.hooks.onUpdate();
      else await latest.current.hooks.onRoutesRefreshed();
      if (!current()) return;
      schedule.current = afterSuccess(Date.now());
      if (manual) show({ loading: false, info: refreshedText(nodes.length, [parsed.warning, content.legacyWarning, content.kvrWarning]) });
      void latest.current.account.reload(false).catch(() => undefined);
    } catch (failure) {
      if (!current()) return;
      const text = failureText(failure);
      schedule.current = afterFailure(schedule.current, Date.now());
      if (!operatorStep && isRevocation(text)) window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionRevoked));
      if (manual) show({ error: text });
      if (endsSession(text)) latest.current.account.clearUser();
    } finally {
      latest.current.account.setSubmitting(false);
      show({ loading: false });
      latest.current.hooks.onRouteRefreshing(false);
      lock.current = false;
    }
  }, []);

  // Manual refresh, remembered while the account is not ready for it.
  const waiting = useRef(false);
  const [waitingSince, setWaitingSince] = useState(0);
  useEffect(
    () =>
      onPageEvent(PAGE_EVENTS.routesRefresh, () => {
        const { account: now, hooks: calls } = latest.current;
        if (now.initialising || now.isSubmitting() || !now.signedIn) {
          waiting.current = true;
          setWaitingSince(Date.now());
          calls.onRouteRefreshing(true);
          return;
        }
        void refresh(false, false);
      }),
    [refresh],
  );
  const idle = account.signedIn && !account.initialising && !account.submitting;
  useEffect(() => {
    if (!idle || !waiting.current) return;
    waiting.current = false;
    void refresh(false, false);
  }, [idle, waitingSince, refresh]);

  // Once per signed-in e-mail, as soon as the account has settled; a sign-in through the form
  // earns the next one.
  const autoRefreshed = useRef("");
  useEffect(() => {
    autoRefreshed.current = "";
  }, [account.signIns]);
  const settled = idle && !!account.config && hasPlan(account.sub) && insideShell();
  useEffect(() => {
    if (!settled || !email || autoRefreshed.current === email) return;
    autoRefreshed.current = email;
    void refresh(true, true);
  }, [settled, email, refresh]);

  // The operator's schedule.
  const scheduled = settled && subscriptionOn(account.config);
  const intervalMs = refreshIntervalMs(account.config?.settings);
  useEffect(() => {
    if (!scheduled) return;
    let checking = false;
    const check = async () => {
      if (checking || navigator.onLine === false) return;
      checking = true;
      try {
        if (refreshDue(schedule.current, Date.now(), intervalMs)) await refresh(true, false);
      } finally {
        checking = false;
      }
    };
    void check();
    const stopTimer = visibleInterval(() => void check(), CHECK_INTERVAL_MS);
    const onEvent = () => void check();
    window.addEventListener("online", onEvent);
    window.addEventListener("focus", onEvent);
    return () => {
      stopTimer();
      window.removeEventListener("online", onEvent);
      window.removeEventListener("focus", onEvent);
    };
  }, [scheduled, intervalMs, refresh]);

  return { ...feedback, refresh, schedule: () => schedule.current };
}
