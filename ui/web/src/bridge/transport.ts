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

// Where a window's events are taken: from the shell by a wait (a POST answered with every event
// queued for the window since the last answer, as soon as there is one), from the loopback test
// bridge (TEST_ENDPOINT) as a stream of server-sent events. Either way each event is handed to the
// page's event function.
export const EVENT_STREAM_PATH = "/__events";

function handToPage(host: DeliveryHost, message: unknown) {
  if (typeof message !== "object" || message === null) return;
  const { event, payload } = message as { event?: unknown; payload?: unknown };
  host[EVENT_FUNCTION]?.(event, payload);
}

// `http`'s commands, and events from `take`, which starts taking them for the page's event function
// when the page listens and answers how to stop.
function withEvents(http: Transport, take: () => () => void): Transport {
  return {
    call: http.call,
    subscribe(deliver) {
      const stop = http.subscribe(deliver);
      const stopTaking = take();
      return () => {
        stopTaking();
        stop();
      };
    },
  };
}

// The transport of a page inside the shell: commands as above, events by one wait after another
// for as long as the page listens. A wait that fails (the shell refused this page, or is going)
// ends the waiting: asking again could only fail again.
export function createShellTransport(
  endpoint: string,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
  host: DeliveryHost = globalThis.window as DeliveryHost,
): Transport {
  return withEvents(createHttpTransport(endpoint, fetchImpl, host), () => {
    let listening = true;
    void (async () => {
      while (listening) {
        let batch: unknown;
        try {
          const response = await fetchImpl(`${endpoint}${EVENT_STREAM_PATH}`, { method: "POST", body: "{}", cache: "no-store" });
          if (response.status !== 200) return;
          batch = JSON.parse(await response.text());
        } catch {
          return;
        }
        if (!listening || !Array.isArray(batch)) return;
        for (const message of batch) handToPage(host, message);
      }
    })();
    return () => {
      listening = false;
    };
  });
}

export interface EventSourceLike {
  onmessage: ((message: { data: unknown }) => void) | null;
  close(): void;
}

export type OpenEventStream = (url: string) => EventSourceLike;

function openEventSource(url: string): EventSourceLike {
  const source = new EventSource(url);
  const stream: EventSourceLike = { onmessage: null, close: () => source.close() };
  source.onmessage = (message) => stream.onmessage?.({ data: message.data });
  return stream;
}

export function createTestTransport(
  endpoint: string,
  label: string,
  fetchImpl?: Fetch,
  host: DeliveryHost = globalThis.window as DeliveryHost,
  openStream: OpenEventStream = openEventSource,
): Transport {
  return withEvents(createHttpTransport(endpoint, fetchImpl, host), () => {
    const stream = openStream(`${endpoint}${EVENT_STREAM_PATH}?window=${encodeURIComponent(label)}`);
    stream.onmessage = (message) => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(String(message.data));
      } catch {
        return;
      }
      handToPage(host, parsed);
    };
    return () => stream.close();
  });
}
