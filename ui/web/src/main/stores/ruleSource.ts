import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { PAGE_EVENTS, dispatchPageEvent, onPageEvent } from "../../bridge/events";
import type { AdvancedPolicy, AdvancedSettings } from "../model/advanced";

// Which rules route a rule-mode connection: the client's built-in split rules or the operator's
// rules delivered with the subscription. The backend keeps the choice and enforces the
// operator's lock; this store reads it, changes it and checks rules against the kernel.

export type RuleSource = "client" | "airport";

export interface RuleSourceState {
  source: RuleSource;
  defaultSource: RuleSource;
  allowChange: boolean;
  airportAvailable: boolean;
  airportMessage: string;
  airportRuleCount: number;
  clientRuleCount: number;
}

export interface RuleSourceControl {
  state: RuleSourceState | null;
  busy: boolean;
  error: string;
  message: string;
  select(source: RuleSource): Promise<void>;
}

const LISTENED = [
  PAGE_EVENTS.connectionPolicy,
  PAGE_EVENTS.subscriptionsUpdated,
  PAGE_EVENTS.ruleSource,
  PAGE_EVENTS.networkStatusRefresh,
] as const;

export function useRuleSource(nodeId: string | null, active: boolean): RuleSourceControl {
  const [state, setState] = useState<RuleSourceState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [message, setMessage] = useState("");
  const reads = useRef(0);
  const busyNow = useRef(false);

  const read = useCallback(async () => {
    const mine = ++reads.current;
    try {
      const answer = await invoke<RuleSourceState>("connection_rules_state", { nodeId });
      if (mine !== reads.current) return;
      setState(answer);
      setError("");
    } catch (failure) {
      if (mine === reads.current) setError(failureText(failure));
    }
  }, [nodeId]);

  useEffect(() => {
    if (!active || !insideShell()) return;
    void read();
    const stops = LISTENED.map((name) => onPageEvent(name, () => void read()));
    return () => {
      reads.current += 1;
      for (const stop of stops) stop();
    };
  }, [active, read]);

  const select = useCallback(
    async (source: RuleSource) => {
      if (busyNow.current || state?.allowChange !== true) return;
      busyNow.current = true;
      setBusy(true);
      setError("");
      setMessage("");
      try {
        const answer = await invoke<RuleSourceState>("connection_rules_select", { source, nodeId });
        reads.current += 1;
        setState(answer);
        setMessage("已切换，下次连接生效");
        dispatchPageEvent(PAGE_EVENTS.ruleSource);
      } catch (failure) {
        setError(failureText(failure));
      } finally {
        busyNow.current = false;
        setBusy(false);
      }
    },
    [state, nodeId],
  );

  return { state, busy, error, message, select };
}

// The source the page works with: the backend's state, else the operator's default, else the
// client's own rules.
export function effectiveSource(state: RuleSourceState | null, policy: AdvancedPolicy | null): RuleSource {
  if (state?.source === "airport" || state?.source === "client") return state.source;
  if (policy?.rule_source === "airport") return "airport";
  return "client";
}

export interface RuleValidation {
  validating: boolean;
  result: { id: number; kind: "success" | "error"; text: string } | null;
  validate(source: RuleSource, nodeId: string | null, settings: AdvancedSettings): Promise<void>;
  clear(): void;
}

// The kernel's check of the rules as they would route, for either source.
export function useRuleValidation(): RuleValidation {
  const [validating, setValidating] = useState(false);
  const [result, setResult] = useState<RuleValidation["result"]>(null);
  const ids = useRef(0);
  const running = useRef(false);
  const validate = useCallback(async (source: RuleSource, nodeId: string | null, settings: AdvancedSettings) => {
    if (running.current) return;
    running.current = true;
    setValidating(true);
    setResult(null);
    try {
      const text = await invoke<string>("connection_rules_validate", { source, nodeId, settings });
      setResult({ id: ++ids.current, kind: "success", text: String(text) });
    } catch (failure) {
      setResult({ id: ++ids.current, kind: "error", text: failureText(failure) });
    } finally {
      running.current = false;
      setValidating(false);
    }
  }, []);
  const clear = useCallback(() => setResult(null), []);
  return { validating, result, validate, clear };
}
