import { describe, expect, it } from "vitest";
import { deliveredKey, REFRESH_FAILED_TEXT, seenKey, startHubRun, type HubDeps, type HubInputs } from "./hub";
import type { SocketLike } from "./supportSocket";
import type { NoticeItem, PushPayload } from "./rules";
import { fakeTimers } from "../testing/fakeTimers";

const EMAIL = "demo@lanfan.example";

class FakeSocket implements SocketLike {
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  closed = false;
  constructor(readonly address: string) {}
  open() {
    this.onopen?.(new Event("open"));
  }
  message(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  drop(reason = "") {
    this.onclose?.({ reason } as CloseEvent);
  }
  close() {
    this.closed = true;
  }
}

const notice = (id: number, is_read = false): NoticeItem => ({ id, kind: "marketing", title: `活动 ${id}`, body: "内容", created_at: 0, is_read });

// The run's world: the operator's answers (a function per action, settled when the test says),
// the sockets opened, the timers set, the notifications shown, what was dispatched.
function world(options: { notices?: NoticeItem[]; storage?: Map<string, string>; sessionFailure?: string } = {}) {
  const storage = options.storage ?? new Map<string, string>();
  // `holdRead`: the unread count is worked out when asked but answered only once it settles.
  const state = { notices: options.notices ?? [], unread: 0, failNotices: false, holdRead: null as Promise<void> | null };
  const requests: string[] = [];
  const sockets: FakeSocket[] = [];
  const clock = fakeTimers();
  const timers = clock.timers;
  const shown: PushPayload[] = [];
  const sounds: string[] = [];
  const events: { event: string; detail: unknown }[] = [];
  const items: NoticeItem[][] = [];
  const unread: number[] = [];
  const deps: HubDeps = {
    request: async (action) => {
      requests.push(action);
      if (action === "notifications") {
        if (state.failNotices) throw "network down";
        return state.notices.map((n) => ({ ...n }));
      }
      if (action === "support-read") {
        const unread = state.unread;
        if (state.holdRead) await state.holdRead;
        return { unread };
      }
      if (action === "support-ticket") return { ticket: `t${requests.length}` };
      if (action === "session") {
        if (options.sessionFailure) throw options.sessionFailure;
        return {};
      }
      throw `unexpected ${action}`;
    },
    gateway: async () => "https://api.example.test:8443",
    openSocket: (address) => {
      const socket = new FakeSocket(address);
      sockets.push(socket);
      return socket;
    },
    notify: async (push) => {
      shown.push(push);
    },
    playSound: (key) => sounds.push(key),
    resetSound: () => undefined,
    dispatch: (event, detail) => events.push({ event, detail }),
    readStorage: (key) => storage.get(key) ?? null,
    writeStorage: (key, value) => void storage.set(key, value),
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
    random: () => 0.5,
  };
  const start = (inputs: Partial<HubInputs> = {}) =>
    startHubRun({ email: EMAIL, appName: "岚帆加速器", notify: true, externalSupport: false, ...inputs }, deps, {
      onItems: (list) => items.push(list),
      onUnread: (count) => unread.push(count),
    });
  return { state, storage, requests, sockets, timers, shown, sounds, events, items, unread, start };
}

// Lets the run's awaited answers settle.
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe("desktop notifications for new notices", () => {
  it("shows twenty of twenty-five new notices at once, the other five on the next refresh, and none again after a restart", async () => {
    const w = world({ notices: Array.from({ length: 25 }, (_, i) => notice(i + 1)) });
    const run = w.start();
    await settle();
    expect(w.shown.map((p) => p.messageId)).toEqual(Array.from({ length: 20 }, (_, i) => `campaign:${i + 1}`));
    run.refreshNotices();
    await settle();
    expect(w.shown).toHaveLength(25);
    expect(JSON.parse(w.storage.get(deliveredKey(EMAIL))!)).toHaveLength(25);
    run.stop();

    const again = world({ notices: w.state.notices, storage: w.storage });
    again.start();
    await settle();
    expect(again.items.at(-1)).toHaveLength(25);
    expect(again.shown).toEqual([]);
  });

  it("leaves out read notices, those at or below the seen threshold, and everything while the preference is off", async () => {
    const storage = new Map([[seenKey(EMAIL), "3"]]);
    const w = world({ notices: [notice(2), notice(3), notice(4, true), notice(5)], storage });
    w.start();
    await settle();
    expect(w.shown.map((p) => p.messageId)).toEqual(["campaign:5"]);

    const off = world({ notices: [notice(9)] });
    off.start({ notify: false });
    await settle();
    expect(off.items.at(-1)).toHaveLength(1);
    expect(off.shown).toEqual([]);
    expect(off.storage.has(deliveredKey(EMAIL))).toBe(false);
  });

  it("reports a failed refresh to the notices centre and ends every refresh with loading off", async () => {
    const w = world();
    w.state.failNotices = true;
    w.start();
    await settle();
    const statuses = w.events.filter((e) => e.event === "corvane.notifications-status").map((e) => e.detail);
    expect(statuses).toEqual([{ email: EMAIL, loading: true, error: "" }, { email: EMAIL, loading: false, error: REFRESH_FAILED_TEXT }]);
  });

  it("keeps one notices request in flight and runs a request made meanwhile once afterwards", async () => {
    const w = world();
    const run = w.start();
    run.refreshNotices();
    run.refreshNotices();
    run.refreshNotices();
    await settle();
    expect(w.requests.filter((a) => a === "notifications")).toHaveLength(2);
  });

  it("reports nothing and opens no socket without a signed-in account", async () => {
    const w = world({ notices: [notice(1)] });
    w.start({ email: "" });
    await settle();
    expect(w.items).toEqual([[]]);
    expect(w.requests).toEqual([]);
    expect(w.sockets).toEqual([]);
  });
});

describe("the support socket", () => {
  it("opens with a ticket at the API origin and catches up when it opens", async () => {
    const w = world({ notices: [notice(1)] });
    w.start();
    await settle();
    const socket = w.sockets[0]!;
    expect(socket.address).toMatch(/^wss:\/\/api\.example\.test:8443\/api\/support\/ws\?ticket=t\d+$/);
    const before = w.requests.length;
    w.state.notices = [notice(1), notice(2)];
    w.state.unread = 3;
    socket.open();
    await settle();
    expect(w.requests.slice(before).sort()).toEqual(["notifications", "support-read"]);
    expect(w.items.at(-1)).toHaveLength(2);
    expect(w.unread.at(-1)).toBe(3);
    expect(w.events.some((e) => e.event === "corvane.proxy-policy")).toBe(true);
  });

  it("reconnects after a drop with a doubling wait capped at 30 s, and starts over once a socket opens", async () => {
    const w = world();
    w.start();
    await settle();
    for (let attempt = 0; attempt < 7; attempt++) {
      w.sockets.at(-1)!.drop();
      await settle();
      w.timers.at(-1)!.run();
      await settle();
    }
    expect(w.timers.map((t) => t.ms)).toEqual([1500, 2500, 4500, 8500, 16500, 30500, 30500]);
    expect(w.requests.filter((a) => a === "session")).toHaveLength(7);
    w.sockets.at(-1)!.open();
    w.sockets.at(-1)!.drop();
    await settle();
    expect(w.timers.at(-1)!.ms).toBe(1500);
  });

  it("stops for good when the device is revoked, and tells the account when the session check says so", async () => {
    const w = world();
    w.start();
    await settle();
    w.sockets[0]!.drop("device_revoked");
    await settle();
    expect(w.events.map((e) => e.event)).toContain("corvane.session-revoked");
    expect(w.timers).toEqual([]);

    const offline = world({ sessionFailure: "设备已强制下线，请重新登录" });
    offline.start();
    await settle();
    offline.sockets[0]!.drop();
    await settle();
    expect(offline.events.map((e) => e.event)).toContain("corvane.session-revoked");
    expect(offline.timers).toHaveLength(1);
  });

  it("answers broadcasts and staff replies, and ignores what is not JSON", async () => {
    const w = world({ notices: [notice(1)] });
    w.start();
    await settle();
    const socket = w.sockets[0]!;
    const requestsBefore = w.requests.length;
    socket.message("not json");
    socket.message(JSON.stringify({ type: "broadcast", body: "proxy-policy" }));
    socket.message(JSON.stringify({ type: "broadcast", body: "config" }));
    await settle();
    expect(w.events.map((e) => e.event)).toEqual(expect.arrayContaining(["corvane.proxy-policy", "corvane.update-push"]));
    expect(w.requests.slice(requestsBefore)).toContain("notifications");

    socket.message(JSON.stringify({ id: 41, sender: "admin", type: "text", body: "您好，<b>已处理</b>" }));
    await settle();
    expect(w.sounds).toEqual([`${EMAIL}:41`]);
    expect(w.shown.at(-1)).toMatchObject({ messageId: "support", kind: "support", body: "您好，已处理", target: { screen: "support" } });
    expect(w.requests.at(-1)).toBe("support-read");
  });

  it("leaves the chat's alerts to an external support widget", async () => {
    const w = world();
    w.state.unread = 4;
    w.start({ externalSupport: true });
    await settle();
    w.sockets[0]!.message(JSON.stringify({ id: 41, sender: "bot", body: "自动回复" }));
    await settle();
    expect(w.requests).not.toContain("support-read");
    expect(w.unread.every((n) => n === 0)).toBe(true);
    expect(w.sounds).toEqual([]);
    expect(w.shown).toEqual([]);
  });

  it("closes its socket when left and takes no answer after", async () => {
    const w = world({ notices: [notice(1)] });
    const run = w.start();
    await settle();
    const socket = w.sockets[0]!;
    run.stop();
    expect(socket.closed).toBe(true);
    const reports = w.items.length;
    socket.open();
    socket.drop();
    await settle();
    expect(w.items).toHaveLength(reports);
    expect(w.timers).toEqual([]);
  });
});

describe("the support unread count", () => {
  it("is nothing as soon as the chat reads the conversation through, whatever a count asked before says", async () => {
    const w = world();
    w.state.unread = 2;
    const run = w.start();
    await settle();
    expect(w.unread.at(-1)).toBe(2);
    const readCounts = () => w.requests.filter((action) => action === "support-read").length;

    // A count the operator worked out before the mark answers after it.
    let answerOld = () => {};
    w.state.holdRead = new Promise<void>((resolve) => (answerOld = resolve));
    run.refreshUnread();
    await settle();
    let answerMark = () => {};
    run.readMarked(new Promise<void>((resolve) => (answerMark = resolve)));
    expect(w.unread.at(-1)).toBe(0);
    w.state.unread = 0;
    w.state.holdRead = null;
    answerOld();
    await settle();
    expect(w.unread.at(-1)).toBe(0);

    // Once the mark is answered, the operator's own count is asked again and has the last word.
    const asked = readCounts();
    w.state.unread = 1;
    answerMark();
    await settle();
    expect(readCounts()).toBe(asked + 1);
    expect(w.unread.at(-1)).toBe(1);
  });
});
