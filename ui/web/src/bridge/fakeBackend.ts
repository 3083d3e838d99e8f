// A scripted backend for unit tests: commands answer from handlers, events are pushed by the
// test, and the two window-to-window commands loop back like the shell does for one window.
import { EMIT_COMMAND, EMIT_TO_COMMAND } from "./bridge";
import type { Deliver, Transport } from "./transport";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  transport: Transport;
  calls: { command: string; args: Record<string, unknown> }[];
  on(command: string, handler: FakeHandler): void;
  push(event: string, payload: unknown): void;
  // Label of the window this fake stands behind; events sent to other windows do not arrive.
  label: string;
}

export function createFakeBackend(): FakeBackend {
  const handlers = new Map<string, FakeHandler>();
  const calls: FakeBackend["calls"] = [];
  let deliver: Deliver | null = null;

  const push = (event: string, payload: unknown) => deliver?.({ event, payload });
  const fake = { label: "main" };
  handlers.set(EMIT_COMMAND, (args) => push(String(args.event), args.payload ?? null));
  handlers.set(EMIT_TO_COMMAND, (args) => {
    if (args.target === fake.label) push(String(args.event), args.payload ?? null);
  });

  const transport: Transport = {
    async call(command, args) {
      calls.push({ command, args });
      const handler = handlers.get(command);
      if (!handler) throw `unknown command: ${command}`;
      try {
        const value = await handler(args);
        return value === undefined ? null : value;
      } catch (error) {
        throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      }
    },
    subscribe(next) {
      deliver = next;
      return () => {
        if (deliver === next) deliver = null;
      };
    },
  };

  return Object.assign(fake, { transport, calls, on: (command: string, handler: FakeHandler) => void handlers.set(command, handler), push });
}
