// One mount of the support chat: the operator's support socket held open (reconnecting with back-off
// and re-sending the message still waiting for its echo, with the same nonce so the operator can
// drop a copy), the message list, the read state, the upload policy, the tray and the sending.
// Everything outside (the backend, the socket, timers, randomness) comes in through `ChatDeps`, so
// a whole run is tested with fakes.
import { PAGE_EVENTS } from "../../bridge/events";
import { isRevocation } from "../model/accountRules";
import { runSupportSocket, type SocketLike } from "../notices/supportSocket";
import {
  dropThrough,
  ECHO_PREFIX,
  INITIAL_STAFF,
  messageOf,
  messagesOf,
  mergeMessages,
  policyOf,
  readStateOf,
  replyText,
  staffCardOf,
  trayFault,
  uploadFault,
  uploadKind,
  withPolicy,
  COMPOSE_MAX_CHARS,
  type AttachmentKind,
  type ChatMessage,
  type ReadState,
  type StaffCard,
  type UploadPolicy,
} from "./model";

export const STATUS_CONNECTING = "正在连接";
export const STATUS_CONNECTED = "已连接";
export const STATUS_RECONNECTING = "连接已断开，正在重连";
export const NOT_SENT_TEXT = "连接已断开，消息未发送";
export const REVOKED_TEXT = "设备已强制下线，请重新登录";
// How often the page (while visible) reloads the read state and the policy.
export const READ_REFRESH_MS = 15_000;

export type DownloadState = "idle" | "downloading" | "downloaded" | "failed";

export interface TrayFile {
  key: string;
  name: string;
  type: string;
  size: number;
  // One upload nonce for the file's whole life, so a retried upload is recognised.
  nonce: string;
  // The file's bytes as base64.
  read(): Promise<string>;
}

export interface ChatState {
  status: string;
  messages: ChatMessage[];
  read: ReadState | null;
  closedThrough: number;
  policy: UploadPolicy | null;
  staff: StaffCard;
  draft: string;
  tray: TrayFile[];
  sending: boolean;
  uploading: boolean;
  pending: { body: string; nonce: string } | null;
  downloads: Record<string, DownloadState>;
  reactions: Record<number, string>;
  // Each new error text gets a new number, so the same text shown twice shows twice.
  error: { text: string; seq: number } | null;
  // Raised whenever the list should go to its bottom.
  bottomSeq: number;
}

type ChatSocket = SocketLike & { readyState: number; send(text: string): void };

export interface ChatDeps {
  request(action: string, payload?: unknown): Promise<unknown>;
  gateway(): Promise<string>;
  openSocket(address: string): ChatSocket;
  upload(args: { name: string; data: string; nonce: string; batch: string }): Promise<unknown>;
  download(id: string, name: string): Promise<unknown>;
  dispatch(event: string, detail?: unknown): void;
  uuid(): string;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  random(): number;
}

export const conversationShown = (s: Pick<ChatState, "read" | "messages" | "closedThrough">) =>
  s.read !== null && s.messages.length > 0 && s.messages.at(-1)!.id > s.closedThrough;

const SOCKET_OPEN = 1;
const noBytes = (): Record<AttachmentKind, number> => ({ image: 0, video: 0, file: 0 });

export interface ChatRun {
  state(): ChatState;
  subscribe(listener: () => void): () => void;
  refreshPolicy(): void;
  reloadRead(): Promise<void>;
  reloadMessages(): Promise<void>;
  setDraft(text: string): void;
  addFiles(files: TrayFile[]): boolean;
  removeFile(key: string): void;
  send(): Promise<void>;
  endConversation(): void;
  markRead(id: number): void;
  download(message: ChatMessage): Promise<void>;
  react(id: number, emoji: string): void;
  reply(message: ChatMessage): void;
  showError(text: string): void;
  stop(): void;
}

export function startChat(deps: ChatDeps): ChatRun {
  let left = false;
  let errorSeq = 0;
  let batch = deps.uuid();
  let batchSent = noBytes();
  let marked = 0;
  let sendRunning = false;
  const listeners = new Set<() => void>();
  let s: ChatState = {
    status: STATUS_CONNECTING,
    messages: [],
    read: null,
    closedThrough: 0,
    policy: null,
    staff: INITIAL_STAFF,
    draft: "",
    tray: [],
    sending: false,
    uploading: false,
    pending: null,
    downloads: {},
    reactions: {},
    error: null,
    bottomSeq: 0,
  };

  const set = (change: Partial<ChatState>) => {
    if (left) return;
    s = { ...s, ...change };
    for (const listener of listeners) listener();
  };
  const showError = (text: string) => set({ error: text === "" ? null : { text, seq: ++errorSeq } });
  const failureOf = (failure: unknown) => (typeof failure === "string" ? failure : failure instanceof Error ? failure.message : String(failure));

  // The conversation ends on this side: nothing waits, nothing is being written.
  const closeConversation = (through: number) => {
    set({ closedThrough: Math.max(s.closedThrough, through), pending: null, sending: false, draft: "", tray: [], error: null });
    newBatch();
  };
  const newBatch = () => {
    batch = deps.uuid();
    batchSent = noBytes();
  };

  let policyRunning = false;
  let policyAgain = false;
  const refreshPolicy = () => {
    if (policyRunning) {
      policyAgain = true;
      return;
    }
    policyRunning = true;
    policyAgain = false;
    void deps
      .request("support-policy")
      .then((answer) => {
        const policy = policyOf(answer);
        set({ policy, staff: withPolicy(s.staff, policy) });
      })
      .catch(() => undefined)
      .finally(() => {
        policyRunning = false;
        if (policyAgain && !left) refreshPolicy();
      });
  };

  const reloadRead = async () => {
    try {
      const read = readStateOf(await deps.request("support-read"));
      set({ read, messages: dropThrough(s.messages, read.purged_through), closedThrough: Math.max(s.closedThrough, read.closed_through) });
    } catch {
      // The next reload tries again.
    }
  };

  const reloadMessages = async () => {
    try {
      const loaded = messagesOf(await deps.request("support-messages"));
      set({ messages: dropThrough(mergeMessages(s.messages, loaded), s.read?.purged_through ?? 0) });
    } catch (failure) {
      if (!left) showError(failureOf(failure));
    }
  };

  const revoked = () => {
    showError(REVOKED_TEXT);
    deps.dispatch("corvane.session-revoked");
  };

  const onText = (data: unknown) => {
    if (typeof data !== "string") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof parsed !== "object" || parsed === null) return;
    const event = parsed as Record<string, unknown>;
    if (event.type === "conversation-closed" || event.type === "conversation-purged") {
      const through = typeof event.id === "number" && Number.isSafeInteger(event.id) ? event.id : 0;
      const messages = dropThrough(s.messages, through);
      set({ messages, closedThrough: Math.max(s.closedThrough, through) });
      const last = messages.at(-1);
      if (!last || last.id <= through) closeConversation(through);
      void reloadRead();
      return;
    }
    if (event.type === "upload-policy" || (event.type === "broadcast" && event.body === "config")) return refreshPolicy();
    if (event.type === "read") return void reloadRead();
    if (event.type === "broadcast") return;
    const message = messageOf(event);
    if (!message) return;
    const echoesPending = s.pending !== null && message.nonce === `${ECHO_PREFIX}${s.pending.nonce}`;
    set({ messages: mergeMessages(s.messages, [message]) });
    if (echoesPending) set({ pending: null, sending: false, draft: "", bottomSeq: s.bottomSeq + 1 });
  };

  const sendPending = (open: ChatSocket) => {
    if (s.pending) open.send(JSON.stringify({ body: s.pending.body, nonce: s.pending.nonce }));
  };

  const addFiles = (files: TrayFile[]): boolean => {
    if (s.uploading || s.sending || files.length === 0) return false;
    const fault = trayFault([...s.tray, ...files], s.policy, batchSent);
    if (fault !== "") {
      showError(fault);
      return false;
    }
    set({ tray: [...s.tray, ...files] });
    return true;
  };

  const uploadTray = async (): Promise<boolean> => {
    set({ uploading: true });
    try {
      while (s.tray.length > 0) {
        const file = s.tray[0]!;
        const fault = uploadFault(file, s.policy);
        if (fault !== "") throw new Error(fault);
        const data = await file.read();
        const stored = messageOf(await deps.upload({ name: file.name, data, nonce: file.nonce, batch }));
        if (left) return false;
        batchSent = { ...batchSent, [uploadKind(file.name)]: batchSent[uploadKind(file.name)] + file.size };
        set({
          messages: stored ? mergeMessages(s.messages, [stored]) : s.messages,
          tray: s.tray.filter((f) => f.key !== file.key),
          bottomSeq: s.bottomSeq + 1,
          read: s.read ?? { admin_read: 0, user_read: 0, purged_through: 0, closed_through: 0 },
        });
      }
      newBatch();
      return true;
    } catch (failure) {
      showError(failureOf(failure));
      return false;
    } finally {
      set({ uploading: false });
    }
  };

  const send = async () => {
    const body = s.draft.trim().slice(0, COMPOSE_MAX_CHARS);
    if (sendRunning || s.sending || s.uploading || (body === "" && s.tray.length === 0) || s.status !== STATUS_CONNECTED) return;
    sendRunning = true;
    try {
      if (s.tray.length > 0) {
        const fault = trayFault(s.tray, s.policy, batchSent);
        if (fault !== "") return showError(fault);
        if (!(await uploadTray())) return;
      }
      if (body === "") return;
      const open = socket.current();
      if (!open || open.readyState !== SOCKET_OPEN) return showError(NOT_SENT_TEXT);
      const pending = { body, nonce: deps.uuid() };
      set({ pending, sending: true });
      open.send(JSON.stringify(pending));
    } finally {
      sendRunning = false;
    }
  };

  const markRead = (id: number) => {
    if (id <= marked) return;
    marked = id;
    const answered = deps.request("support-mark-read", { id }).catch(() => {
      marked = 0;
    });
    // A mark that leaves no staff message beyond it reads the whole conversation: the unread
    // count is nothing from now on, not from whenever the operator answers.
    if (!s.messages.some((message) => message.sender !== "user" && message.id > id)) deps.dispatch(PAGE_EVENTS.supportReadMarked, { answered });
  };

  const download = async (message: ChatMessage) => {
    const id = message.attachment_id;
    if (!id || s.downloads[id] === "downloading") return;
    set({ downloads: { ...s.downloads, [id]: "downloading" } });
    try {
      const saved = await deps.download(id, message.attachment_name || "附件");
      set({ downloads: { ...s.downloads, [id]: saved === true ? "downloaded" : "idle" } });
    } catch (failure) {
      set({ downloads: { ...s.downloads, [id]: "failed" } });
      showError(failureOf(failure));
    }
  };

  void deps
    .request("config")
    .then((config) => set({ staff: s.policy ? withPolicy(staffCardOf(config, s.staff), s.policy) : staffCardOf(config, s.staff) }))
    .catch(() => undefined);
  refreshPolicy();
  const socket = runSupportSocket(deps, {
    onOpen: (opened) => {
      set({ status: STATUS_CONNECTED, error: null });
      sendPending(opened);
      void reloadMessages();
      void reloadRead();
      refreshPolicy();
    },
    onMessage: onText,
    onClosed: (wasRevoked) => {
      set({ status: STATUS_RECONNECTING });
      if (wasRevoked) revoked();
    },
    ticketFailed: (failure) => {
      if (!isRevocation(failureOf(failure))) return false;
      revoked();
      return true;
    },
  });

  return {
    state: () => s,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refreshPolicy,
    reloadRead,
    reloadMessages,
    setDraft: (text) => set({ draft: [...text].slice(0, COMPOSE_MAX_CHARS).join("") }),
    addFiles,
    removeFile: (key) => {
      if (s.sending) return;
      const tray = s.tray.filter((f) => f.key !== key);
      set({ tray });
      if (tray.length === 0 && !s.uploading) newBatch();
    },
    send,
    endConversation: () => {
      if (s.uploading || s.sending) return;
      closeConversation(s.messages.at(-1)?.id ?? 0);
    },
    markRead,
    download,
    react: (id, emoji) => {
      const reactions = { ...s.reactions };
      if (reactions[id] === emoji || emoji === "") delete reactions[id];
      else reactions[id] = emoji;
      set({ reactions });
    },
    reply: (message) => set({ draft: replyText(message, s.draft) }),
    showError,
    stop() {
      left = true;
      listeners.clear();
      socket.stop();
    },
  };
}
