import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";

// What the root page and the traffic views read of the connection client: whether a kernel
// runs and carries traffic, whether a connection step is under way, the client's lines and its
// feedback texts, and one poll on request.
export interface LineName {
  id: string;
  name: string;
}

export interface ConnectionClient {
  connected: boolean;
  busy: boolean;
  lines: readonly LineName[];
  error: string;
  message: string;
  poll(): Promise<void>;
}

export const CLIENT_POLL_MS = 1500;
export const SUBSCRIPTIONS_UPDATED_EVENT = "corvane.subscriptions-updated";

interface ConnectionState {
  runtime?: { running?: boolean } | null;
  error?: string | null;
}

// The connecting and switching client is not built yet: until it is, this client only follows
// the backend's connection state (the same 1.5 s poll) and reads the line list (so routes and
// log lines can name lines), and never connects or switches.
export function useStatusOnlyClient(): ConnectionClient {
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState("");
  const [lines, setLines] = useState<readonly LineName[]>([]);
  const inFlight = useRef<Promise<void> | null>(null);

  const poll = useCallback(() => {
    if (inFlight.current) return inFlight.current;
    const run = invoke<ConnectionState>("connection_state")
      .then((state) => {
        setConnected(state.runtime?.running === true);
        setError("");
      })
      .catch((failure: unknown) => setError(failureText(failure)))
      .finally(() => {
        inFlight.current = null;
      });
    inFlight.current = run;
    return run;
  }, []);

  // The line list: read at start and whenever the subscriptions change; a failed read keeps the
  // names known so far.
  useEffect(() => {
    if (!insideShell()) return;
    let current = true;
    const read = () =>
      invoke<{ id?: unknown; name?: unknown }[]>("nodes_list")
        .then((list) => {
          if (!current || !Array.isArray(list)) return;
          setLines(list.flatMap((line) => (typeof line.id === "string" && typeof line.name === "string" ? [{ id: line.id, name: line.name }] : [])));
        })
        .catch(() => undefined);
    void read();
    window.addEventListener(SUBSCRIPTIONS_UPDATED_EVENT, read);
    return () => {
      current = false;
      window.removeEventListener(SUBSCRIPTIONS_UPDATED_EVENT, read);
    };
  }, []);

  useEffect(() => {
    if (!insideShell()) return;
    void poll();
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void poll();
    }, CLIENT_POLL_MS);
    return () => clearInterval(timer);
  }, [poll]);

  return { connected, busy: false, lines, error, message: "", poll };
}
