// The operator's support socket held open: a ticket asked for, the socket opened at the gateway,
// and after a drop (or a ticket or socket that could not be had) a new try after a back-off that
// grows with each failure and starts over once a socket opens. The notification hub and the
// support chat each run one and say what the socket's news means to them through
// `SupportSocketHandlers`. Everything outside (the backend, the socket, timers, randomness) comes
// in through `SupportSocketDeps`, so the loop is tested with fakes.
import { reconnectDelay, socketAddress } from "./rules";

export interface SocketLike {
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  close(): void;
}

// The reason the operator closes a socket with when the device's sign-in was revoked: the run
// ends, since a new ticket would be refused too.
export const DEVICE_REVOKED_REASON = "device_revoked";

export interface SupportSocketDeps<S extends SocketLike> {
  request(action: string, payload?: unknown): Promise<unknown>;
  gateway(): Promise<string>;
  openSocket(address: string): S;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  random(): number;
}

export interface SupportSocketHandlers<S extends SocketLike> {
  onOpen(socket: S): void;
  onMessage(data: unknown): void;
  // The socket closed (or failed) while the run goes on; `revoked` when the operator closed it
  // for a revoked sign-in, after which no new try is made.
  onClosed(revoked: boolean): void;
  // A ticket or gateway that could not be had; true ends the run (a revoked sign-in), false
  // tries again after the back-off.
  ticketFailed?(failure: unknown): boolean;
}

export interface SupportSocket<S extends SocketLike> {
  // The socket while it is open or opening; null between tries and after `stop`.
  current(): S | null;
  stop(): void;
}

export function runSupportSocket<S extends SocketLike>(deps: SupportSocketDeps<S>, handlers: SupportSocketHandlers<S>): SupportSocket<S> {
  let left = false;
  let socket: S | null = null;
  let retries = 0;
  let retryTimer: unknown = null;

  const scheduleReconnect = () => {
    if (left) return;
    const wait = reconnectDelay(retries, deps.random());
    retries++;
    retryTimer = deps.setTimer(() => {
      retryTimer = null;
      void connect();
    }, wait);
  };

  const connect = async () => {
    let address: string;
    try {
      const answer = (await deps.request("support-ticket")) as { ticket?: unknown } | null;
      if (typeof answer?.ticket !== "string" || answer.ticket === "") throw new Error("no ticket");
      address = socketAddress(await deps.gateway(), answer.ticket);
    } catch (failure) {
      if (left) return;
      if (handlers.ticketFailed?.(failure) === true) return;
      scheduleReconnect();
      return;
    }
    if (left) return;
    let opened: S;
    try {
      opened = deps.openSocket(address);
    } catch {
      scheduleReconnect();
      return;
    }
    socket = opened;
    // Events of a socket that was replaced or stopped are no news.
    const live = () => !left && socket === opened;
    opened.onopen = () => {
      if (!live()) return;
      retries = 0;
      handlers.onOpen(opened);
    };
    opened.onmessage = (event) => {
      if (live()) handlers.onMessage(event.data);
    };
    opened.onerror = () => opened.close();
    opened.onclose = (event) => {
      if (!live()) return;
      socket = null;
      const revoked = event.reason === DEVICE_REVOKED_REASON;
      handlers.onClosed(revoked);
      if (!revoked) scheduleReconnect();
    };
  };

  void connect();

  return {
    current: () => socket,
    stop() {
      left = true;
      if (retryTimer !== null) deps.clearTimer(retryTimer);
      retryTimer = null;
      const open = socket;
      socket = null;
      open?.close();
    },
  };
}
