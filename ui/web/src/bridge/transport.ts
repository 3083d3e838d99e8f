// The wire between the page and the shell's command dispatcher (README.md has the contract).
// Requests are plain POSTs of a JSON text with the default text/plain type, so the
// cross-origin call stays a simple request with no preflight. A success is status 200 with
// the command's JSON value as the body; a failure is any other status with the error text.

export interface EventMessage {
  event: string;
  payload: unknown;
}

export type Deliver = (message: EventMessage) => void;

export interface Transport {
  // Resolves with the command's value; rejects with the failure text (a string).
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Starts delivery of backend and window-to-window events; returns the stop operation.
  subscribe(deliver: Deliver): () => void;
}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export const EVENT_FUNCTION = "__CORVANE_EVENT__";

export interface DeliveryHost {
  [EVENT_FUNCTION]?: (event: unknown, payload?: unknown) => void;
}

export function createHttpTransport(
  endpoint: string,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
  host: DeliveryHost = globalThis.window as DeliveryHost,
): Transport {
  return {
    async call(command, args) {
      let response: Response;
      let body: string;
      try {
        response = await fetchImpl(`${endpoint}/${encodeURIComponent(command)}`, {
          method: "POST",
          body: JSON.stringify(args),
          cache: "no-store",
        });
        body = await response.text();
      } catch {
        throw `command bridge unreachable: ${command}`;
      }
      if (response.status !== 200) {
        throw body.trim() !== "" ? body : `command ${command} failed with HTTP ${response.status}`;
      }
      if (body.trim() === "") return null;
      try {
        return JSON.parse(body) as unknown;
      } catch {
        throw `command ${command} answered with a result that is not JSON`;
      }
    },
    subscribe(deliver) {
      const receiver = (event: unknown, payload?: unknown) => {
        if (typeof event !== "string" || event === "") return;
        deliver({ event, payload: payload ?? null });
      };
      host[EVENT_FUNCTION] = receiver;
      return () => {
        if (host[EVENT_FUNCTION] === receiver) delete host[EVENT_FUNCTION];
      };
    },
  };
}
