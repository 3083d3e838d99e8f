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

interface ConnectionState {
  runtime?: { running?: boolean } | null;
  error?: string | null;
}

// The connecting and switching client is not built yet: until it is, this client only follows
// the backend's connection state (the same 1.5 s poll), never connects or switches, and knows
// no lines, so routes show by their kernel names.
export function useStatusOnlyClient(): ConnectionClient {
  const [connected, setConnected] = useState(false);
  const [error, setError] = useState("");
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

  useEffect(() => {
    if (!insideShell()) return;
    void poll();
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void poll();
    }, CLIENT_POLL_MS);
    return () => clearInterval(timer);
  }, [poll]);

  return { connected, busy: false, lines: [], error, message: "", poll };
}
