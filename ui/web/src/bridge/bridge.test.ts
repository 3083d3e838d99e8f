import { describe, expect, it, vi } from "vitest";
import { createBridge, EMIT_COMMAND, EMIT_TO_COMMAND, failureText } from "./bridge";
import { readShellEnvironment, SHELL_ENDPOINT, TEST_ENDPOINT, type ShellEnvironment } from "./environment";
import { createFakeBackend } from "./fakeBackend";
import { createHttpTransport, createShellTransport, createTestTransport, type DeliveryHost, type EventSourceLike } from "./transport";

const inShell: ShellEnvironment = { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT };

function setup(environment: ShellEnvironment = inShell) {
  const backend = createFakeBackend();
  return { backend, bridge: createBridge(backend.transport, environment) };
}

describe("bridge over a fake backend", () => {
  it("sends an empty argument object when a command has none, and the given one otherwise", async () => {
    const { backend, bridge } = setup();
    backend.on("desktop_status", () => ({ version: "3.0.3" }));
    backend.on("node_connect", (args) => args.id);
    await expect(bridge.invoke("desktop_status")).resolves.toEqual({ version: "3.0.3" });
    await expect(bridge.invoke("node_connect", { id: "n1", refreshOnly: false })).resolves.toBe("n1");
    expect(backend.calls).toEqual([
      { command: "desktop_status", args: {} },
      { command: "node_connect", args: { id: "n1", refreshOnly: false } },
    ]);
  });

  it("rejects with the backend's text, which shows without an added prefix", async () => {
    const { backend, bridge } = setup();
    backend.on("shell_sync", () => {
      throw "应用名称无效";
    });
    const failure = await bridge.invoke("shell_sync", { state: {} }).catch((error: unknown) => error);
    expect(failure).toBe("应用名称无效");
    expect(failureText(failure)).toBe("应用名称无效");
    expect(failureText(new Error("boom"))).toBe("Error: boom");
  });

  it("delivers events to listeners until they are removed, and once only once", async () => {
    const { backend, bridge } = setup();
    const seen: unknown[] = [];
    const onceSeen: unknown[] = [];
    const stop = await bridge.listen("update-progress", (payload) => seen.push(payload));
    await bridge.once("update-progress", (payload) => onceSeen.push(payload));
    backend.push("update-progress", { stage: "downloading" });
    backend.push("system-proxy-released", "x");
    backend.push("update-progress", { stage: "ready" });
    stop();
    backend.push("update-progress", { stage: "error" });
    expect(seen).toEqual([{ stage: "downloading" }, { stage: "ready" }]);
    expect(onceSeen).toEqual([{ stage: "downloading" }]);
  });

  it("keeps delivering to other listeners when one handler throws", async () => {
    const { backend, bridge } = setup();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    await bridge.listen("corvane-tray-action", () => {
      throw new Error("screen fault");
    });
    await bridge.listen("corvane-tray-action", (payload) => seen.push(payload));
    backend.push("corvane-tray-action", "nodes");
    expect(seen).toEqual(["nodes"]);
    expect(errors).toHaveBeenCalledOnce();
  });

  it("emits to every window and to one window through the shell's event commands", async () => {
    const { backend, bridge } = setup({ insideShell: true, label: "support-player-menu", endpoint: SHELL_ENDPOINT });
    backend.label = "support-player-menu";
    const global: unknown[] = [];
    const mine: unknown[] = [];
    await bridge.listen("support-menu-ready", (payload) => global.push(payload));
    await bridge.currentWindow().listen("support-menu-ready", (payload) => mine.push(payload));
    await bridge.emit("support-menu-ready", { a: 1 });
    await bridge.emitTo("main", "support-menu-ready", { b: 2 });
    await bridge.emitTo("support-player-menu", "support-menu-ready", { c: 3 });
    expect(backend.calls.map((call) => call.command)).toEqual([EMIT_COMMAND, EMIT_TO_COMMAND, EMIT_TO_COMMAND]);
    expect(backend.calls[0]?.args).toEqual({ event: "support-menu-ready", payload: { a: 1 } });
    expect(backend.calls[1]?.args).toEqual({ target: "main", event: "support-menu-ready", payload: { b: 2 } });
    expect(global).toEqual([{ a: 1 }, { c: 3 }]);
    expect(mine).toEqual([{ a: 1 }, { c: 3 }]);
    expect(bridge.currentWindow().label).toBe("support-player-menu");
  });

  it("reports whether the page runs inside the shell", () => {
    expect(setup().bridge.insideShell()).toBe(true);
    expect(setup({ ...inShell, insideShell: false }).bridge.insideShell()).toBe(false);
  });
});

describe("shell environment", () => {
  it.each([
    [undefined, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }],
    [{ label: "main" }, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }],
    [{ label: "support-player-x" }, { insideShell: true, label: "support-player-x", endpoint: SHELL_ENDPOINT }],
    [{ label: 7 }, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }],
    [{ label: "main", endpoint: TEST_ENDPOINT }, { insideShell: true, label: "main", endpoint: TEST_ENDPOINT }],
    // Only the endpoints the page's policy names are taken.
    [{ label: "main", endpoint: "https://elsewhere.example" }, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }],
  ])("marker %j", (marker, expected) => {
    expect(readShellEnvironment({ __CORVANE__: marker } as Pick<Window, "__CORVANE__">)).toEqual(expected);
  });
});

describe("HTTP transport", () => {
  function answer(status: number, body: string) {
    return vi.fn(async (_url: string, _init: RequestInit) => new Response(body, { status }));
  }

  it("posts the arguments as JSON text to the command's address, with no custom header", async () => {
    const fetcher = answer(200, JSON.stringify({ version: "3.0.3" }));
    const transport = createHttpTransport("ipc://localhost", fetcher, {});
    await expect(transport.call("desktop_status", {})).resolves.toEqual({ version: "3.0.3" });
    await transport.call("shell.event.emit", { event: "e" });
    const [url, init] = fetcher.mock.calls[0]!;
    expect(url).toBe("ipc://localhost/desktop_status");
    expect(init.method).toBe("POST");
    expect(init.body).toBe("{}");
    expect(init.headers).toBeUndefined();
    expect(fetcher.mock.calls[1]![0]).toBe("ipc://localhost/shell.event.emit");
    expect(fetcher.mock.calls[1]![1].body).toBe('{"event":"e"}');
  });

  it.each([
    [200, "null", { value: null }],
    [200, "", { value: null }],
    [200, "[1,2]", { value: [1, 2] }],
    [200, '"已保存"', { value: "已保存" }],
    [400, "更新任务正在进行", { error: "更新任务正在进行" }],
    [403, "shell.window.minimize not allowed on window main", { error: "shell.window.minimize not allowed on window main" }],
    [500, "", { error: "command cmd failed with HTTP 500" }],
    [200, "not json", { error: "command cmd answered with a result that is not JSON" }],
  ])("HTTP %i %j", async (status, body, expected) => {
    const transport = createHttpTransport("ipc://localhost", answer(status, body), {});
    const outcome = await transport.call("cmd", {}).then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(outcome).toEqual(expected);
  });

  it("rejects with a text when the bridge cannot be reached", async () => {
    const transport = createHttpTransport("ipc://localhost", async () => Promise.reject(new TypeError("Failed to fetch")), {});
    await expect(transport.call("desktop_status", {})).rejects.toBe("command bridge unreachable: desktop_status");
  });

  it("takes events from the window-level event function and ignores calls without a name", () => {
    const host: DeliveryHost = {};
    const transport = createHttpTransport("ipc://localhost", answer(200, ""), host);
    const delivered: unknown[] = [];
    const stop = transport.subscribe((message) => delivered.push(message));
    host.__CORVANE_EVENT__?.("network-recovery-error", "恢复系统代理失败：x");
    host.__CORVANE_EVENT__?.("system-proxy-released");
    host.__CORVANE_EVENT__?.("", 1);
    host.__CORVANE_EVENT__?.(null, 1);
    expect(delivered).toEqual([
      { event: "network-recovery-error", payload: "恢复系统代理失败：x" },
      { event: "system-proxy-released", payload: null },
    ]);
    stop();
    expect(host.__CORVANE_EVENT__).toBeUndefined();
  });
});

describe("test bridge transport", () => {
  it("opens the window's event stream and hands each message to the page's event function", async () => {
    const host: DeliveryHost = {};
    const opened: string[] = [];
    const stream: EventSourceLike & { closed: boolean } = {
      onmessage: null,
      closed: false,
      close() {
        this.closed = true;
      },
    };
    const fetcher = vi.fn(async (_url: string, _init: RequestInit) => new Response('"3.0.3"', { status: 200 }));
    const transport = createTestTransport("http://ipc.localhost", "support-player-1", fetcher, host, (url) => {
      opened.push(url);
      return stream;
    });
    await expect(transport.call("desktop_status", {})).resolves.toBe("3.0.3");
    expect(fetcher.mock.calls[0]![0]).toBe("http://ipc.localhost/desktop_status");

    const delivered: unknown[] = [];
    const stop = transport.subscribe((message) => delivered.push(message));
    expect(opened).toEqual(["http://ipc.localhost/__events?window=support-player-1"]);
    // The page's event function is what the stream calls, as the shell calls it.
    const seen: unknown[] = [];
    const original = host.__CORVANE_EVENT__!;
    host.__CORVANE_EVENT__ = (event, payload) => {
      seen.push(event);
      original(event, payload);
    };
    for (const data of [
      '{"event":"corvane-tray-action","payload":"dashboard"}',
      '{"event":"system-proxy-released"}',
      "not json",
      "42",
      '{"payload":1}',
    ]) {
      stream.onmessage?.({ data });
    }
    expect(delivered).toEqual([
      { event: "corvane-tray-action", payload: "dashboard" },
      { event: "system-proxy-released", payload: null },
    ]);
    expect(seen).toEqual(["corvane-tray-action", "system-proxy-released", undefined]);
    stop();
    expect(stream.closed).toBe(true);
  });
});

describe("shell transport", () => {
  // A shell whose answers to the page's event waits the test gives one at a time.
  function shellWithWaits() {
    const waits: { resolve: (response: Response) => void; reject: (error: unknown) => void }[] = [];
    const fetcher = vi.fn((url: string, _init: RequestInit) => {
      if (!url.endsWith("/__events")) return Promise.resolve(new Response('"3.0.3"', { status: 200 }));
      return new Promise<Response>((resolve, reject) => waits.push({ resolve, reject }));
    });
    const asked = () => fetcher.mock.calls.filter(([url]) => url === "ipc://localhost/__events").length;
    return { waits, fetcher, asked };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("waits for the window's events one wait after another and hands each to the page's event function in order", async () => {
    const { waits, fetcher, asked } = shellWithWaits();
    const host: DeliveryHost = {};
    const transport = createShellTransport("ipc://localhost", fetcher, host);
    const delivered: unknown[] = [];
    const stop = transport.subscribe((message) => delivered.push(message));
    await settle();
    expect(asked()).toBe(1);
    expect(fetcher.mock.calls[0]![1]).toMatchObject({ method: "POST", body: "{}" });
    // Commands go on while a wait is held.
    await expect(transport.call("desktop_status", {})).resolves.toBe("3.0.3");

    const seen: unknown[] = [];
    const original = host.__CORVANE_EVENT__!;
    host.__CORVANE_EVENT__ = (event, payload) => {
      seen.push(event);
      original(event, payload);
    };
    waits[0]!.resolve(
      new Response(
        JSON.stringify([
          { event: "update-progress", payload: { percent: 5 } },
          { event: "system-proxy-released", payload: null },
          { payload: 1 },
          7,
        ]),
        { status: 200 },
      ),
    );
    await settle();
    await settle();
    expect(asked()).toBe(2);
    waits[1]!.resolve(new Response(JSON.stringify([{ event: "corvane-tray-action", payload: "dashboard" }]), { status: 200 }));
    await settle();
    await settle();
    expect(delivered).toEqual([
      { event: "update-progress", payload: { percent: 5 } },
      { event: "system-proxy-released", payload: null },
      { event: "corvane-tray-action", payload: "dashboard" },
    ]);
    expect(seen).toEqual(["update-progress", "system-proxy-released", undefined, "corvane-tray-action"]);
    expect(asked()).toBe(3);

    // Once the page stops listening, an answer that still comes is not delivered and no wait follows.
    stop();
    waits[2]!.resolve(new Response(JSON.stringify([{ event: "system-proxy-released", payload: null }]), { status: 200 }));
    await settle();
    await settle();
    expect(delivered).toHaveLength(3);
    expect(asked()).toBe(3);
  });

  it.each([
    ["refused", () => new Response("not allowed from this page", { status: 403 })],
    ["not a list", () => new Response('{"event":"x"}', { status: 200 })],
    ["unreadable", () => new Response("not json", { status: 200 })],
  ])("stops waiting when a wait is %s, without asking again", async (_name, answer) => {
    const { waits, fetcher, asked } = shellWithWaits();
    const transport = createShellTransport("ipc://localhost", fetcher, {});
    const delivered: unknown[] = [];
    transport.subscribe((message) => delivered.push(message));
    await settle();
    waits[0]!.resolve(answer());
    await settle();
    await settle();
    expect(asked()).toBe(1);
    expect(delivered).toEqual([]);
  });

  it("stops waiting when the shell cannot be reached", async () => {
    const { waits, fetcher, asked } = shellWithWaits();
    const transport = createShellTransport("ipc://localhost", fetcher, {});
    transport.subscribe(() => undefined);
    await settle();
    waits[0]!.reject(new TypeError("Failed to fetch"));
    await settle();
    await settle();
    expect(asked()).toBe(1);
  });
});
