import type { CommandArgTypes, CommandName } from "./commands";
import { readShellEnvironment, TEST_ENDPOINT, type ShellEnvironment } from "./environment";
import { createShellTransport, createTestTransport, type EventMessage, type Transport } from "./transport";

export type Unlisten = () => void;
export type EventHandler<T> = (payload: T) => void;
export type CommandArgs = Record<string, unknown>;

// The shell's own commands the page calls through invoke; the window answers them itself, as far
// as the window's permissions grant them.
interface ShellCommandArgTypes {
  "shell.window.start_dragging": Record<string, never>;
  "shell.webview.create_webview_window": {
    label: string;
    url: string;
    title: string;
    width: number;
    height: number;
    center: boolean;
    minWidth?: number;
    minHeight?: number;
    // Position in logical pixels; the shell's default placement without it.
    x?: number;
    y?: number;
    visible?: boolean;
    focus?: boolean;
    decorations?: boolean;
    shadow?: boolean;
    resizable?: boolean;
    alwaysOnTop?: boolean;
    skipTaskbar?: boolean;
    fullscreen?: boolean;
    transparent?: boolean;
    backgroundColor?: string;
  };
  "shell.window.close": { label: string };
  "shell.window.show": Record<string, never> | { label: string };
  "shell.window.hide": Record<string, never> | { label: string };
  "shell.window.get_all_windows": Record<string, never>;
  "shell.window.current_monitor": Record<string, never>;
  "shell.window.inner_position": Record<string, never>;
  "shell.window.scale_factor": Record<string, never>;
  // Logical pixels, as the window's creation takes them.
  "shell.window.set_position": { label: string; x: number; y: number };
  "shell.window.unminimize": Record<string, never>;
  "shell.window.set_focus": Record<string, never>;
  "shell.notification.notify": { title: string; body: string; extra: unknown };
}

// What the page sends beyond the arguments the backend reads; the backend ignores members it has
// no argument for. Each entry states the whole payload of its command.
interface PageArgTypes {
  core_stop: { engine?: string; config?: string };
}

type InvokeArgTypes = Omit<CommandArgTypes, keyof PageArgTypes> & PageArgTypes & ShellCommandArgTypes;

// A command with its arguments; they may be left out only when the command needs none. The
// backend's names and types come from its command table (commands.ts is generated from it).
export type InvokeCall = {
  [C in CommandName | keyof ShellCommandArgTypes]: {} extends InvokeArgTypes[C]
    ? [command: C, args?: InvokeArgTypes[C]]
    : [command: C, args: InvokeArgTypes[C]];
}[CommandName | keyof ShellCommandArgTypes];

export interface WindowHandle {
  readonly label: string;
  // Events that reach this window: the shell delivers an event sent to one window to that
  // window only, so these are the same events the page hears.
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

export interface Bridge {
  invoke<T = unknown>(...call: InvokeCall): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  currentWindow(): WindowHandle;
  insideShell(): boolean;
}

// The shell's own commands for window-to-window events; the shell hands the event to the
// event function of every window, or of the target window only.
export const EMIT_COMMAND = "shell.event.emit";
export const EMIT_TO_COMMAND = "shell.event.emit_to";

interface Listener {
  event: string;
  handler: EventHandler<unknown>;
}

export function createBridge(transport: Transport, environment: ShellEnvironment): Bridge {
  const listeners = new Set<Listener>();

  const deliver = (message: EventMessage) => {
    for (const listener of [...listeners]) {
      if (listener.event !== message.event) continue;
      try {
        listener.handler(message.payload);
      } catch (error) {
        // One faulty screen must not keep the event from the others.
        console.error(`event handler for ${message.event} failed`, error);
      }
    }
  };
  transport.subscribe(deliver);

  const add = <T>(event: string, handler: EventHandler<T>, once: boolean) => {
    const listener: Listener = {
      event,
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
    listen: (event, handler) => add(event, handler, false),
    once: (event, handler) => add(event, handler, true),
  };

  return {
    invoke<T>(...[command, args = {}]: InvokeCall) {
      return transport.call(command, args) as Promise<T>;
    },
    listen: (event, handler) => add(event, handler, false),
    once: (event, handler) => add(event, handler, true),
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
    const transport =
      environment.endpoint === TEST_ENDPOINT
        ? createTestTransport(environment.endpoint, environment.label)
        : createShellTransport(environment.endpoint);
    current = createBridge(transport, environment);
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

export function invoke<T = unknown>(...call: InvokeCall): Promise<T> {
  return bridge().invoke<T>(...call);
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
  return typeof error === "string" ? error : String(error);
}
