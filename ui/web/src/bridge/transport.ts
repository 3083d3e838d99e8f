// The wire between the page and the shell's command dispatcher. Requests are plain POSTs of
// a JSON text with the default text/plain type, so the cross-origin call stays a simple
// request (no preflight); the answer is {"ok": value} or {"error": text}.

export interface EventMessage {
  event: string;
  payload: unknown;
  // Label of the window the event was addressed to; absent for events sent to every window.
  target?: string;
}

export type Deliver = (message: EventMessage) => void;

export interface Transport {
  // Resolves with the command's value; rejects with the failure text (a string).
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Starts delivery of backend and window-to-window events; returns the stop operation.
  subscribe(deliver: Deliver): () => void;
}

export function parseEventMessage(raw: unknown): EventMessage | null {
  let value = raw;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.event !== "string" || record.event === "") return null;
  const message: EventMessage = { event: record.event, payload: record.payload ?? null };
  if (typeof record.target === "string") message.target = record.target;
  return message;
}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

interface DeliveryHost {
  __corvaneDeliver?: (message: unknown) => void;
}

export function createHttpTransport(
  endpoint: string,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
  host: DeliveryHost = globalThis.window,
): Transport {
  return {
    async call(command, args) {
      let response: Response;
      try {
        response = await fetchImpl(`${endpoint}/${encodeURIComponent(command)}`, {
          method: "POST",
          body: JSON.stringify(args),
          cache: "no-store",
        });
      } catch {
        throw `command bridge unreachable: ${command}`;
      }
      let answer: unknown;
      try {
        answer = JSON.parse(await response.text());
      } catch {
        throw `command bridge answered HTTP ${response.status} without a result: ${command}`;
      }
      if (typeof answer === "object" && answer !== null && !Array.isArray(answer)) {
        const record = answer as Record<string, unknown>;
        if (typeof record.error === "string") throw record.error;
        if (response.ok && "ok" in record) return record.ok;
      }
      throw `command bridge answered HTTP ${response.status} without a result: ${command}`;
    },
    subscribe(deliver) {
      const receiver = (raw: unknown) => {
        const message = parseEventMessage(raw);
        if (message) deliver(message);
      };
      host.__corvaneDeliver = receiver;
      return () => {
        if (host.__corvaneDeliver === receiver) delete host.__corvaneDeliver;
      };
    },
  };
}
