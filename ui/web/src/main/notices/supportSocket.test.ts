import { describe, expect, it } from "vitest";
import { DEVICE_REVOKED_REASON, runSupportSocket, type SocketLike, type SupportSocketDeps, type SupportSocketHandlers } from "./supportSocket";
import { reconnectDelay } from "./rules";
import { fakeTimers } from "../testing/fakeTimers";

class FakeSocket implements SocketLike {
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  closes = 0;
  constructor(readonly address: string) {}
  open() {
    this.onopen?.(new Event("open"));
  }
  message(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  drop(code: number, reason = "") {
    this.onclose?.({ code, reason } as CloseEvent);
  }
  fail() {
    this.onerror?.(new Event("error"));
  }
  // Like a browser's socket: closing one that is open ends in its close event.
  close() {
    this.closes++;
    if (this.closes === 1) this.onclose?.({ code: 1006, reason: "" } as CloseEvent);
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The loop's world: tickets answered (or refused) as the test says, the sockets opened, the
// timers set, and what the handlers heard.
function world(options: { ticket?: () => unknown; gatewayFails?: boolean; openThrows?: boolean; refuse?: (failure: unknown) => boolean } = {}) {
  const sockets: FakeSocket[] = [];
  const clock = fakeTimers();
  const timers = clock.timers;
  const heard: string[] = [];
  let tickets = 0;
  const deps: SupportSocketDeps<FakeSocket> = {
    request: async (action) => {
      if (action !== "support-ticket") throw `unexpected ${action}`;
      tickets++;
      return options.ticket ? options.ticket() : { ticket: `t${tickets}` };
    },
    gateway: async () => {
      if (options.gatewayFails) throw "gateway down";
      return "https://api.example.test:8443/";
    },
    openSocket: (address) => {
      if (options.openThrows) throw new Error("bad address");
      const socket = new FakeSocket(address);
      sockets.push(socket);
      return socket;
    },
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    random: () => 0,
  };
  const handlers: SupportSocketHandlers<FakeSocket> = {
    onOpen: (socket) => heard.push(`open ${socket.address}`),
    onMessage: (data) => heard.push(`message ${String(data)}`),
    onClosed: (revoked) => heard.push(revoked ? "closed revoked" : "closed"),
  };
  if (options.refuse) handlers.ticketFailed = options.refuse;
  const run = runSupportSocket(deps, handlers);
  const fire = async () => {
    const timer = timers.filter((t) => !t.cleared).at(-1)!;
    timer.cleared = true;
    timer.run();
    await settle();
  };
  return { run, sockets, timers, heard, fire, tickets: () => tickets };
}

describe("the support socket run", () => {
  it("opens at the gateway with the ticket and passes the open socket and its messages on", async () => {
    const w = world();
    await settle();
    expect(w.sockets.map((s) => s.address)).toEqual(["wss://api.example.test:8443/api/support/ws?ticket=t1"]);
    expect(w.run.current()).toBe(w.sockets[0]);
    w.sockets[0]!.open();
    w.sockets[0]!.message('{"type":"read"}');
    expect(w.heard).toEqual([`open ${w.sockets[0]!.address}`, 'message {"type":"read"}']);
  });

  it("tries again after a close with a back-off that grows, and starts over once a socket opens", async () => {
    const w = world();
    await settle();
    w.sockets[0]!.drop(1006);
    expect(w.heard).toEqual(["closed"]);
    expect(w.run.current()).toBeNull();
    await w.fire();
    w.sockets[1]!.drop(1011);
    await w.fire();
    w.sockets[2]!.open();
    w.sockets[2]!.drop(1001);
    expect(w.timers.map((t) => t.ms)).toEqual([reconnectDelay(0, 0), reconnectDelay(1, 0), reconnectDelay(0, 0)]);
    expect(reconnectDelay(1, 0)).toBeGreaterThan(reconnectDelay(0, 0));
    expect(w.tickets()).toBe(3);
  });

  it("ends for good when the operator closes the socket for a revoked sign-in", async () => {
    const w = world();
    await settle();
    w.sockets[0]!.open();
    w.sockets[0]!.drop(1008, DEVICE_REVOKED_REASON);
    expect(w.heard.at(-1)).toBe("closed revoked");
    expect(w.timers).toEqual([]);
  });

  it("closes a socket that reports an error, and the close that follows tries again", async () => {
    const w = world();
    await settle();
    w.sockets[0]!.open();
    w.sockets[0]!.fail();
    expect(w.sockets[0]!.closes).toBe(1);
    expect(w.heard.at(-1)).toBe("closed");
    await w.fire();
    expect(w.sockets).toHaveLength(2);
  });

  it.each([
    ["no ticket in the answer", { ticket: () => ({}) }],
    ["an empty ticket", { ticket: () => ({ ticket: "" }) }],
    ["a refused ticket", { ticket: () => Promise.reject("network down") }],
    ["a gateway that cannot be had", { gatewayFails: true }],
    ["a socket that cannot be made", { openThrows: true }],
  ])("tries again after %s", async (_, options) => {
    const w = world(options);
    await settle();
    expect(w.sockets).toHaveLength(0);
    expect(w.timers.map((t) => t.ms)).toEqual([reconnectDelay(0, 0)]);
    await w.fire();
    expect(w.tickets()).toBe(2);
  });

  it("makes no new try when the handler says a ticket's failure ends the run", async () => {
    const failures: unknown[] = [];
    const w = world({
      ticket: () => Promise.reject("设备已强制下线"),
      refuse: (failure) => (failures.push(failure), true),
    });
    await settle();
    expect(failures).toEqual(["设备已强制下线"]);
    expect(w.timers).toEqual([]);
  });

  it("stops: the socket is closed, the pending try cancelled, and nothing more is heard", async () => {
    const w = world();
    await settle();
    w.sockets[0]!.open();
    w.run.stop();
    expect(w.sockets[0]!.closes).toBe(1);
    expect(w.run.current()).toBeNull();
    w.sockets[0]!.message("late");
    w.sockets[0]!.open();
    expect(w.heard).toEqual([`open ${w.sockets[0]!.address}`]);
    expect(w.timers).toEqual([]);

    const waiting = world();
    await settle();
    waiting.sockets[0]!.drop(1006);
    waiting.run.stop();
    expect(waiting.timers.map((t) => t.cleared)).toEqual([true]);
  });

  it("stopped while the ticket is on its way, it opens no socket", async () => {
    let answer!: (value: unknown) => void;
    const w = world({ ticket: () => new Promise((resolve) => (answer = resolve)) });
    w.run.stop();
    answer({ ticket: "late" });
    await settle();
    expect(w.sockets).toEqual([]);
    expect(w.timers).toEqual([]);
  });
});
