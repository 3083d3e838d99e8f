import { describe, expect, it } from "vitest";
import { PAGE_EVENTS } from "../../bridge/events";
import { conversationShown, NOT_SENT_TEXT, REVOKED_TEXT, startChat, STATUS_CONNECTED, STATUS_RECONNECTING, type ChatDeps, type TrayFile } from "./chat";
import { MB } from "./model";

class FakeSocket {
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readyState = 0;
  sent: string[] = [];
  constructor(readonly address: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  hear(value: unknown) {
    this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) } as MessageEvent);
  }
  drop(reason = "") {
    this.readyState = 3;
    this.onclose?.({ reason } as CloseEvent);
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const settle = async () => {
  for (let i = 0; i < 10; i++) await tick();
};

function harness(options: { policy?: unknown; answers?: Record<string, (payload: unknown) => unknown> } = {}) {
  const sockets: FakeSocket[] = [];
  const timers: { run: () => void; ms: number }[] = [];
  const requests: { action: string; payload?: unknown }[] = [];
  const uploads: { name: string; nonce: string; batch: string }[] = [];
  const dispatched: string[] = [];
  let uuid = 0;
  let nextId = 10;
  let uploadFailure: string | null = null;
  const deps: ChatDeps = {
    request: async (action, payload) => {
      requests.push({ action, payload });
      const answer = options.answers?.[action];
      if (answer) return answer(payload);
      if (action === "support-ticket") return { ticket: `t${requests.length}` };
      if (action === "support-policy") return options.policy ?? { image: true, video: true, file: true, image_mb: 40, image_batch_mb: 50 };
      if (action === "support-read") return { admin_read: 0, closed_through: 0 };
      if (action === "support-messages") return [];
      return {};
    },
    gateway: async () => "https://op.example",
    openSocket: (address) => {
      const socket = new FakeSocket(address);
      sockets.push(socket);
      return socket;
    },
    upload: async (args) => {
      uploads.push(args);
      if (uploadFailure) throw new Error(uploadFailure);
      return { id: nextId++, sender: "user", type: "attachment", body: "[附件]", nonce: args.nonce, attachment_id: "a".repeat(64), attachment_name: args.name, attachment_kind: "image" };
    },
    download: async () => true,
    dispatch: (event) => dispatched.push(event),
    uuid: () => `uuid-${++uuid}`,
    setTimer: (run, ms) => {
      timers.push({ run, ms });
      return timers.length;
    },
    clearTimer: () => undefined,
    random: () => 0,
  };
  const run = startChat(deps);
  const file = (name: string, size: number): TrayFile => ({ key: name, name, type: "", size, nonce: `nonce-${name}`, read: async () => "AAAA" });
  return {
    run,
    sockets,
    timers,
    requests,
    uploads,
    dispatched,
    file,
    failUploads: (text: string | null) => {
      uploadFailure = text;
    },
    reconnect: async () => {
      timers.shift()!.run();
      await settle();
      sockets.at(-1)!.open();
      await settle();
    },
  };
}

async function connected(h: ReturnType<typeof harness>) {
  await settle();
  h.sockets[0]!.open();
  await settle();
}

describe("the support chat run", () => {
  it("opens the socket at the operator's address with the ticket and loads the conversation", async () => {
    const h = harness({ answers: { "support-messages": () => [{ id: 3, sender: "admin", body: "您好" }] } });
    await connected(h);
    expect(h.sockets[0]!.address).toBe("wss://op.example/api/support/ws?ticket=t3");
    expect(h.run.state().status).toBe(STATUS_CONNECTED);
    expect(h.run.state().messages.map((m) => m.body)).toEqual(["您好"]);
    expect(conversationShown(h.run.state())).toBe(true);
  });

  it("re-sends a message still waiting for its echo once per reconnect, with the same nonce, and shows its echo once", async () => {
    const h = harness();
    await connected(h);
    h.run.setDraft("  打不开网页  ");
    await h.run.send();
    const first = JSON.parse(h.sockets[0]!.sent[0]!);
    expect(first).toEqual({ body: "打不开网页", nonce: "uuid-2" });
    expect(h.run.state().sending).toBe(true);
    // A second press while sending sends nothing.
    await h.run.send();
    expect(h.sockets[0]!.sent).toHaveLength(1);

    h.sockets[0]!.drop();
    expect(h.run.state().status).toBe(STATUS_RECONNECTING);
    expect(h.timers[0]!.ms).toBe(1_000);
    await h.reconnect();
    expect(h.sockets[1]!.sent.map((t) => JSON.parse(t))).toEqual([first]);

    const echo = { id: 11, sender: "user", body: "打不开网页", nonce: `user:${first.nonce}` };
    h.sockets[1]!.hear(echo);
    h.sockets[1]!.hear(echo);
    const state = h.run.state();
    expect(state.pending).toBeNull();
    expect(state.sending).toBe(false);
    expect(state.draft).toBe("");
    expect(state.messages.filter((m) => m.body === "打不开网页")).toHaveLength(1);
    // Nothing waits any more: a further reconnect sends nothing.
    h.sockets[1]!.drop();
    await h.reconnect();
    expect(h.sockets[2]!.sent).toEqual([]);
  });

  it("backs off up to 30 s while the ticket fails, and stops when the device is revoked", async () => {
    let ticketFailure = "网络错误";
    const h = harness({
      answers: {
        "support-ticket": () => {
          throw new Error(ticketFailure);
        },
      },
    });
    await settle();
    for (let i = 0; i < 7; i++) {
      h.timers.shift()!.run();
      await settle();
    }
    expect(h.timers[0]!.ms).toBe(30_000);
    ticketFailure = "设备已强制下线，请重新登录";
    h.timers.shift()!.run();
    await settle();
    expect(h.timers).toHaveLength(0);
    expect(h.dispatched).toEqual(["corvane.session-revoked"]);
    expect(h.run.state().error?.text).toBe(REVOKED_TEXT);
  });

  it("is told of a revoked device by the socket's close reason and does not reconnect", async () => {
    const h = harness();
    await connected(h);
    h.sockets[0]!.drop("device_revoked");
    expect(h.dispatched).toEqual(["corvane.session-revoked"]);
    expect(h.timers).toHaveLength(0);
  });

  it("does not send without an open socket, and says so", async () => {
    const h = harness();
    await connected(h);
    h.sockets[0]!.readyState = 3;
    h.run.setDraft("在吗");
    await h.run.send();
    expect(h.run.state().error?.text).toBe(NOT_SENT_TEXT);
    expect(h.run.state().pending).toBeNull();
  });

  it("switches to the welcome view when the conversation with its last message is closed", async () => {
    const h = harness({ answers: { "support-messages": () => [{ id: 4, sender: "admin", body: "还有问题吗" }] } });
    await connected(h);
    h.run.setDraft("草稿");
    h.run.addFiles([h.file("a.png", 10)]);
    h.sockets[0]!.hear({ type: "conversation-closed", id: 4 });
    const state = h.run.state();
    expect(conversationShown(state)).toBe(false);
    expect(state.draft).toBe("");
    expect(state.tray).toEqual([]);
    // Invalid JSON and unknown events change nothing.
    h.sockets[0]!.hear("{not json");
    h.sockets[0]!.hear({ id: "x", body: 1 });
    expect(h.run.state().messages).toEqual([]);
  });

  it("uploads the tray in order, keeps the rest after a failure, and counts sent bytes into the batch", async () => {
    const h = harness();
    await connected(h);
    expect(h.run.addFiles([h.file("a.png", 30 * MB), h.file("b.png", 10 * MB)])).toBe(true);
    h.failUploads(null);
    await h.run.send();
    expect(h.uploads.map((u) => [u.name, u.nonce, u.batch])).toEqual([
      ["a.png", "nonce-a.png", "uuid-1"],
      ["b.png", "nonce-b.png", "uuid-1"],
    ]);
    expect(h.run.state().tray).toEqual([]);
    expect(conversationShown(h.run.state())).toBe(true);
    // A finished batch starts a new one with nothing counted.
    expect(h.run.addFiles([h.file("c.png", 40 * MB)])).toBe(true);
    h.failUploads("附件上传失败");
    h.run.addFiles([h.file("d.png", 1)]);
    await h.run.send();
    expect(h.uploads.at(-1)).toMatchObject({ name: "c.png", batch: "uuid-2" });
    expect(h.run.state().error?.text).toBe("附件上传失败");
    expect(h.run.state().tray.map((f) => f.name)).toEqual(["c.png", "d.png"]);
    // The retry reuses the file's nonce.
    h.failUploads(null);
    await h.run.send();
    expect(h.uploads.filter((u) => u.name === "c.png").map((u) => u.nonce)).toEqual(["nonce-c.png", "nonce-c.png"]);
    expect(h.run.state().tray).toEqual([]);
  });

  it("refuses files that break the tray's rules and adds none of them", async () => {
    const h = harness({ policy: { image: true, image_mb: 1 } });
    await connected(h);
    expect(h.run.addFiles([h.file("a.png", 10), h.file("b.png", MB + 1)])).toBe(false);
    expect(h.run.state().error?.text).toBe("单张图片不能超过 1 MB");
    expect(h.run.state().tray).toEqual([]);
  });

  it("tells the page when a read mark leaves no staff message unread", async () => {
    const h = harness({
      answers: {
        "support-messages": () => [
          { id: 3, sender: "user", body: "在吗" },
          { id: 4, sender: "admin", body: "在的" },
          { id: 6, sender: "bot", body: "还有问题吗？" },
          { id: 7, sender: "user", body: "没有了" },
        ],
      },
    });
    await connected(h);
    expect(h.run.state().messages).toHaveLength(4);
    h.run.markRead(4);
    expect(h.dispatched).toEqual([]);
    // The last staff message on screen reads the conversation through, the user's own after it aside.
    h.run.markRead(6);
    expect(h.dispatched).toEqual([PAGE_EVENTS.supportReadMarked]);
  });

  it("marks a message read once, and again after a failure", async () => {
    let fail = true;
    const h = harness({
      answers: {
        "support-mark-read": () => {
          if (fail) throw new Error("no");
          return {};
        },
      },
    });
    await connected(h);
    const marks = () => h.requests.filter((r) => r.action === "support-mark-read").length;
    h.run.markRead(5);
    await settle();
    h.run.markRead(5);
    await settle();
    expect(marks()).toBe(2);
    fail = false;
    h.run.markRead(5);
    await settle();
    h.run.markRead(5);
    h.run.markRead(4);
    await settle();
    expect(marks()).toBe(3);
  });

  it("ends the conversation on this side without telling the operator", async () => {
    const h = harness({ answers: { "support-messages": () => [{ id: 9, sender: "admin", body: "好的" }] } });
    await connected(h);
    const before = h.requests.length;
    h.run.endConversation();
    expect(conversationShown(h.run.state())).toBe(false);
    expect(h.sockets[0]!.sent).toEqual([]);
    expect(h.requests.length).toBe(before);
  });
});
