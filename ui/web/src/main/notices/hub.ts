// One signed-in account's side of the notification hub: the notices list and the support unread
// count kept current, the operator's support socket held open (reconnecting after a drop, then
// catching up), and desktop notifications for what is new. Everything outside (the backend, the
// socket, the clock, storage, the sound) comes in through `HubDeps`, so the whole run is tested
// with fakes.
import {
  DELIVERED_KEEP,
  keptIds,
  noticePush,
  noticesOf,
  noticesToDeliver,
  readIdList,
  seenThreshold,
  supportPush,
  type NoticeItem,
  type PushPayload,
} from "./rules";
import { singleFlight } from "../model/singleFlight";
import { runSupportSocket, type SocketLike } from "./supportSocket";

export const REFRESH_INTERVAL_MS = 300_000;
export const REFRESH_FAILED_TEXT = "消息刷新失败，请检查网络后重试";
const REVOKED_TEXTS = ["设备已强制下线", "设备登录已撤销"];

export interface HubInputs {
  email: string;
  appName: string;
  // The user's notification preference: off, nothing is shown or played.
  notify: boolean;
  // With the external support widget the chat is not ours: no unread count, no reply alerts.
  externalSupport: boolean;
}

export interface HubDeps {
  request(action: string, payload?: unknown): Promise<unknown>;
  gateway(): Promise<string>;
  openSocket(address: string): SocketLike;
  // Shows a desktop notification when the system allows it; resolves either way.
  notify(push: PushPayload): Promise<void>;
  playSound(key: string): void;
  resetSound(): void;
  dispatch(event: string, detail?: unknown): void;
  readStorage(key: string): string | null;
  writeStorage(key: string, value: string): void;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  random(): number;
}

export interface HubOutputs {
  onItems(items: NoticeItem[]): void;
  onUnread(count: number): void;
}

export interface HubRun {
  refreshNotices(): void;
  refreshUnread(): void;
  // The support chat sent a read mark that reads the whole conversation; `answered` settles with
  // the operator's answer.
  readMarked(answered: Promise<unknown>): void;
  stop(): void;
}

export const deliveredKey = (email: string) => `corvane.push-seen.${email}.delivered`;
export const seenKey = (email: string) => `corvane.push-seen.${email}`;

const failureTextOf = (failure: unknown) => (typeof failure === "string" ? failure : failure instanceof Error ? failure.message : "");

export function startHubRun(inputs: HubInputs, deps: HubDeps, outputs: HubOutputs): HubRun {
  let left = false;
  const { email } = inputs;

  deps.resetSound();
  outputs.onUnread(0);
  if (email === "") {
    outputs.onItems([]);
    return { refreshNotices: () => undefined, refreshUnread: () => undefined, readMarked: () => undefined, stop: () => undefined };
  }

  const status = (loading: boolean, error?: string) =>
    deps.dispatch("corvane.notifications-status", error === undefined ? { email, loading } : { email, loading, error });

  // Read marks the chat has sent: a count asked for before the latest one may not know of it.
  let marks = 0;
  const refreshUnread = singleFlight(async () => {
    if (inputs.externalSupport) {
      if (!left) outputs.onUnread(0);
      return;
    }
    try {
      const asked = marks;
      const answer = (await deps.request("support-read")) as { unread?: unknown } | null;
      const unread = answer?.unread;
      if (!left && asked === marks && typeof unread === "number" && Number.isFinite(unread)) outputs.onUnread(Math.max(0, Math.trunc(unread)));
    } catch {
      // The next refresh tries again.
    }
  });
  // Nothing is unread once the conversation is read through; the operator's count, asked again
  // once the mark is answered (or has failed), has the last word.
  const readMarked = (answered: Promise<unknown>) => {
    if (left || inputs.externalSupport) return;
    marks += 1;
    outputs.onUnread(0);
    void answered.finally(() => {
      if (!left) refreshUnread();
    });
  };

  const deliverNew = async (items: NoticeItem[]) => {
    if (!inputs.notify) return;
    const delivered = readIdList(deps.readStorage(deliveredKey(email)));
    const fresh = noticesToDeliver(items, seenThreshold(deps.readStorage(seenKey(email))), new Set(delivered));
    const shown: number[] = [];
    for (const notice of fresh) {
      if (left) break;
      await deps.notify(noticePush(notice));
      shown.push(notice.id);
    }
    if (shown.length > 0) {
      const now = readIdList(deps.readStorage(deliveredKey(email)));
      deps.writeStorage(deliveredKey(email), JSON.stringify(keptIds(now, shown, DELIVERED_KEEP)));
    }
  };

  const refreshNotices = singleFlight(async () => {
    if (left) return;
    status(true, "");
    try {
      const items = noticesOf(await deps.request("notifications"));
      if (left) return;
      outputs.onItems(items);
      await deliverNew(items);
    } catch {
      if (!left) status(false, REFRESH_FAILED_TEXT);
      return;
    }
    if (!left) status(false);
  });

  const checkSession = async () => {
    try {
      await deps.request("session");
    } catch (failure) {
      const text = failureTextOf(failure);
      if (!left && REVOKED_TEXTS.some((t) => text.includes(t))) deps.dispatch("corvane.session-revoked");
    }
  };

  const onMessage = (data: unknown) => {
    if (typeof data !== "string") return;
    let message: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      if (typeof parsed !== "object" || parsed === null) return;
      message = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    const staff = (message.sender === "admin" || message.sender === "bot") && message.id !== undefined && message.id !== null;
    if (message.type === "conversation-closed" || message.type === "conversation-purged" || message.type === "read" || staff) refreshUnread();
    if (message.type === "broadcast") {
      if (message.body === "proxy-policy") deps.dispatch("corvane.proxy-policy");
      if (message.body === "config") deps.dispatch("corvane.update-push");
      refreshNotices();
    }
    if (staff && typeof message.body === "string" && !inputs.externalSupport && inputs.notify) {
      deps.playSound(`${email}:${String(message.id)}`);
      void deps.notify(supportPush(message.body));
    }
  };

  refreshUnread();
  refreshNotices();
  const socket = runSupportSocket(deps, {
    onOpen: () => {
      refreshUnread();
      deps.dispatch("corvane.proxy-policy");
      refreshNotices();
    },
    onMessage,
    onClosed: (revoked) => {
      if (revoked) deps.dispatch("corvane.session-revoked");
      else void checkSession();
    },
  });

  return {
    refreshNotices,
    refreshUnread,
    readMarked,
    stop() {
      left = true;
      socket.stop();
      deps.resetSound();
    },
  };
}
