import { readShellEnvironment, type ShellEnvironment } from "./environment";
import { createHttpTransport, type EventMessage, type Transport } from "./transport";

export type Unlisten = () => void;
export type EventHandler<T> = (payload: T) => void;
export type CommandArgs = Record<string, unknown>;

export interface WindowHandle {
  readonly label: string;
  // Events addressed to this window only.
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

export interface Bridge {
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  currentWindow(): WindowHandle;
  insideShell(): boolean;
}

// Shell commands for window-to-window events; the shell delivers them back through the
// event dispatcher of every window (or of the target window).
export const EMIT_COMMAND = "event|emit";
export const EMIT_TO_COMMAND = "event|emit_to";

interface Listener {
  event: string;
  targetOnly: string | null;
  handler: EventHandler<unknown>;
}

export function createBridge(transport: Transport, environment: ShellEnvironment): Bridge {
  const listeners = new Set<Listener>();

  const deliver = (message: EventMessage) => {
    for (const listener of [...listeners]) {
      if (listener.event !== message.event) continue;
      if (listener.targetOnly !== null && listener.targetOnly !== message.target) continue;
      try {
        listener.handler(message.payload);
      } catch (error) {
        // One faulty screen must not keep the event from the others.
        console.error(`event handler for ${message.event} failed`, error);
      }
    }
  };
  transport.subscribe(deliver);

  const add = <T>(event: string, handler: EventHandler<T>, targetOnly: string | null, once: boolean) => {
    const listener: Listener = {
      event,
      targetOnly,
      handler: (payload) => {
        if (once) listeners.delete(listener);
        (handler as EventHandler<unknown>)(payload);
      },
    };
    listeners.add(listener);
    const remove: Unlisten = () => {
      listeners.delete(listener);
    };
    return Promise.resolve(remove);
  };

  const handle: WindowHandle = {
    label: environment.label,
    listen: (event, handler) => add(event, handler, environment.label, false),
    once: (event, handler) => add(event, handler, environment.label, true),
  };

  return {
    invoke<T>(command: string, args: CommandArgs = {}) {
      return transport.call(command, args) as Promise<T>;
    },
    listen: (event, handler) => add(event, handler, null, false),
    once: (event, handler) => add(event, handler, null, true),
    async emit(event, payload = null) {
      await transport.call(EMIT_COMMAND, { event, payload });
    },
    async emitTo(label, event, payload = null) {
      await transport.call(EMIT_TO_COMMAND, { target: label, event, payload });
    },
    currentWindow: () => handle,
    insideShell: () => environment.insideShell,
  };
}

let current: Bridge | null = null;

// The page's one bridge, made on first use from what the shell told the page.
export function bridge(): Bridge {
  if (!current) {
    const environment = readShellEnvironment();
    current = createBridge(createHttpTransport(environment.endpoint), environment);
  }
  return current;
}

// Replaces the page's bridge (tests); returns the operation that puts the previous one back.
export function installBridge(replacement: Bridge): () => void {
  const previous = current;
  current = replacement;
  return () => {
    current = previous;
  };
}

export function invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T> {
  return bridge().invoke<T>(command, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return bridge().listen(event, handler);
}

export function insideShell(): boolean {
  return bridge().insideShell();
}

// The text of a rejected call, for showing through the translation function (which drops a
// leading "Error: ").
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return String(error);
  return String(error);
}
