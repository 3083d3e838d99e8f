import { useEffect, useState } from "react";
import { insideShell, invoke } from "../../bridge/bridge";
import { dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";

// The operator's connection policy as the front end knows it: the backend's cached copy until
// the account screen hands over the operator's client settings, which carry the same keys.
export interface Policy {
  doh_url?: string;
  allow_rule_source_change?: boolean;
  rule_source?: string;
  default_mode?: string;
  allow_mode_change?: boolean;
  allow_system_proxy?: boolean;
  allow_tun?: boolean;
}

export type ConnectionMode = "systemProxy" | "tun";

let current: Policy | null = null;
let version = 0;
let cachedAsked = false;

export function currentPolicy(): Policy | null {
  return current;
}

export function setConnectionPolicy(policy: Policy | null): void {
  current = policy;
  version += 1;
  dispatchPageEvent(PAGE_EVENTS.connectionPolicy);
}

// Asks the backend for its cached policy once per page; the answer counts only when it is not
// null and no one set a policy meanwhile.
export function loadCachedPolicy(): void {
  if (cachedAsked || !insideShell()) return;
  cachedAsked = true;
  const asked = version;
  invoke<Policy | null>("connection_policy_cached")
    .then((policy) => {
      if (policy && typeof policy === "object" && version === asked) setConnectionPolicy(policy);
    })
    .catch(() => undefined);
}

// For tests: forget the policy and the one-shot read.
export function resetPolicyStore(): void {
  current = null;
  version = 0;
  cachedAsked = false;
}

export function usePolicy(): Policy | null {
  const [policy, setPolicy] = useState<Policy | null>(current);
  useEffect(() => {
    const reread = () => setPolicy(current);
    window.addEventListener(PAGE_EVENTS.connectionPolicy, reread);
    reread();
    loadCachedPolicy();
    return () => window.removeEventListener(PAGE_EVENTS.connectionPolicy, reread);
  }, []);
  return policy;
}

// Absent members mean: the system proxy allowed, TUN not.
export function modeAllowed(policy: Policy | null, mode: ConnectionMode): boolean {
  if (!policy) return false;
  return mode === "systemProxy" ? policy.allow_system_proxy !== false : policy.allow_tun === true;
}

export interface ConnectionOptions {
  systemProxy: boolean;
  tun: boolean;
}

export function connectionAllowed(policy: Policy | null, options: ConnectionOptions): boolean {
  if (!policy) return false;
  if (!modeAllowed(policy, "systemProxy") && !modeAllowed(policy, "tun")) return false;
  if (options.systemProxy && !modeAllowed(policy, "systemProxy")) return false;
  if (options.tun && !modeAllowed(policy, "tun")) return false;
  return true;
}

// A tab stays visible while its mode is active, so a mode the operator has just forbidden can
// still be switched off.
export function visibleModes(
  policy: Policy | null,
  state: { systemProxyActive: boolean; guardEnabled: boolean; tunActive: boolean },
): ConnectionMode[] {
  const modes: ConnectionMode[] = [];
  if (!policy || policy.allow_system_proxy !== false || state.systemProxyActive || state.guardEnabled) modes.push("systemProxy");
  if (!policy || policy.allow_tun === true || state.tunActive) modes.push("tun");
  return modes;
}

// Options that are on but no longer allowed are turned off; when that leaves none of what was
// on, the system proxy takes over if allowed, else TUN.
export function normaliseOptions(policy: Policy, options: ConnectionOptions): ConnectionOptions {
  const next = {
    systemProxy: options.systemProxy && modeAllowed(policy, "systemProxy"),
    tun: options.tun && modeAllowed(policy, "tun"),
  };
  if ((options.systemProxy || options.tun) && !next.systemProxy && !next.tun) {
    if (modeAllowed(policy, "systemProxy")) next.systemProxy = true;
    else if (modeAllowed(policy, "tun")) next.tun = true;
  }
  return next;
}
