// The support chat's rules, apart from the page: messages and their merging, the read state,
// the upload policy and the staff card, what a file is, the tray's limits, reply quotes and the
// text reader's pages.

export type Sender = "user" | "admin" | "bot";
export type AttachmentKind = "image" | "video" | "file";

export interface ChatMessage {
  id: number;
  sender: Sender;
  type: string;
  body: string;
  created_at: unknown;
  nonce: string | null;
  attachment_id?: string;
  attachment_name?: string;
  attachment_kind?: AttachmentKind;
  attachment_bytes?: number;
}

export const MESSAGES_KEPT = 200;
export const SOCKET_BODY_MAX_CHARS = 4096;
export const COMPOSE_MAX_CHARS = 1000;
export const TRAY_MAX_FILES = 100;
export const MB = 1_048_576;
export const ECHO_PREFIX = "user:";

const SENDERS = new Set<string>(["user", "admin", "bot"]);
const KINDS = new Set<string>(["image", "video", "file"]);

// A message as the operator sends it, or null when it is not one: a safe positive integer id and a
// text body within the socket's limit.
export function messageOf(value: unknown): ChatMessage | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "number" || !Number.isSafeInteger(v.id) || v.id <= 0) return null;
  if (typeof v.body !== "string" || v.body.length > SOCKET_BODY_MAX_CHARS) return null;
  const message: ChatMessage = {
    id: v.id,
    sender: typeof v.sender === "string" && SENDERS.has(v.sender) ? (v.sender as Sender) : "admin",
    type: typeof v.type === "string" ? v.type : "text",
    body: v.body,
    created_at: v.created_at,
    nonce: typeof v.nonce === "string" ? v.nonce : null,
  };
  if (message.type === "attachment") {
    if (typeof v.attachment_id === "string") message.attachment_id = v.attachment_id;
    if (typeof v.attachment_name === "string") message.attachment_name = v.attachment_name;
    if (typeof v.attachment_kind === "string" && KINDS.has(v.attachment_kind)) message.attachment_kind = v.attachment_kind as AttachmentKind;
    if (typeof v.attachment_bytes === "number" && Number.isFinite(v.attachment_bytes)) message.attachment_bytes = v.attachment_bytes;
  }
  return message;
}

export function messagesOf(answer: unknown): ChatMessage[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(messageOf).filter((m): m is ChatMessage => m !== null);
}

// Merged by id (the newer copy wins), sorted, only the last MESSAGES_KEPT.
export function mergeMessages(list: readonly ChatMessage[], added: readonly ChatMessage[]): ChatMessage[] {
  const byId = new Map<number, ChatMessage>();
  for (const m of list) byId.set(m.id, m);
  for (const m of added) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => a.id - b.id).slice(-MESSAGES_KEPT);
}

export const dropThrough = (list: readonly ChatMessage[], id: number) => list.filter((m) => m.id > id);

export interface ReadState {
  admin_read: number;
  user_read: number;
  purged_through: number;
  closed_through: number;
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0);

export function readStateOf(answer: unknown): ReadState {
  const v = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return { admin_read: count(v.admin_read), user_read: count(v.user_read), purged_through: count(v.purged_through), closed_through: count(v.closed_through) };
}

export interface UploadPolicy {
  image: boolean;
  video: boolean;
  file: boolean;
  perFileMb: Record<AttachmentKind, number>;
  batchMb: Record<AttachmentKind, number>;
  start: string;
  end: string;
  offline: boolean;
  description: string;
}

const mb = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : fallback);
const text = (v: unknown, fallback: string) => (typeof v === "string" && v.trim() !== "" ? v.trim() : fallback);

export const OFFLINE_DESCRIPTION = "当前客服已下线，请明天再来吧～";
export const ONLINE_DESCRIPTION = "当前客服在线，有问题随时留言，我们会尽快回复。";

export function policyOf(answer: unknown): UploadPolicy {
  const v = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const offline = v.support_status === "offline";
  return {
    image: v.image === true,
    video: v.video === true,
    file: v.file === true,
    perFileMb: { image: mb(v.image_mb, 1), video: mb(v.video_mb, 50), file: mb(v.file_mb, 10) },
    batchMb: { image: mb(v.image_batch_mb, 50), video: mb(v.video_batch_mb, 200), file: mb(v.file_batch_mb, 50) },
    start: text(v.support_service_start, "09:00"),
    end: text(v.support_service_end, "18:00"),
    offline,
    description: text(v.support_description, offline ? OFFLINE_DESCRIPTION : ONLINE_DESCRIPTION),
  };
}

export interface StaffCard {
  offline: boolean;
  hours: string;
  description: string;
  name: string;
  // Empty: the built-in support avatar.
  avatar: string;
}

export const INITIAL_STAFF: StaffCard = { offline: true, hours: "09:00–18:00", description: "正在读取客服状态…", name: "在线客服", avatar: "" };

const PNG_DATA = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

export function staffCardOf(config: unknown, was: StaffCard): StaffCard {
  const settings = (config as { settings?: { support?: unknown } } | null)?.settings;
  const support = (typeof settings?.support === "object" && settings.support !== null ? settings.support : {}) as Record<string, unknown>;
  const avatar = typeof support.avatar === "string" && (support.avatar.startsWith("https://") || PNG_DATA.test(support.avatar)) ? support.avatar : "";
  return {
    offline: support.status === "offline",
    hours: was.hours,
    description: text(support.description, was.description),
    name: text(support.nickname, text(support.name, was.name)),
    avatar,
  };
}

export const withPolicy = (card: StaffCard, policy: UploadPolicy): StaffCard => ({
  ...card,
  offline: policy.offline,
  hours: `${policy.start}–${policy.end}`,
  description: policy.description,
});

const IMAGE_EXT = /\.(png|jpe?g)$/i;
const VIDEO_EXT = /\.(mp4|webm|mov|m4v)$/i;
const ALLOWED_EXT = /\.(png|jpe?g|mp4|webm|mov|m4v|pdf|txt|csv)$/i;

// What a chosen or pasted file is: by its type first, then by its name.
export function fileKind(name: string, type: string): AttachmentKind {
  if (type.startsWith("image/") || IMAGE_EXT.test(name)) return "image";
  if (type.startsWith("video/") || VIDEO_EXT.test(name)) return "video";
  return "file";
}

// What an upload is, by its extension alone.
export const uploadKind = (name: string): AttachmentKind => (IMAGE_EXT.test(name) ? "image" : VIDEO_EXT.test(name) ? "video" : "file");

export const KIND_WORDS: Record<AttachmentKind, string> = { image: "图片", video: "视频", file: "文件" };
const NOT_ALLOWED: Record<AttachmentKind, string> = { image: "当前未允许图片上传", video: "当前未允许视频上传", file: "当前未允许文件上传" };
const OVER_FILE: Record<AttachmentKind, string> = { image: "单张图片不能超过 {limit} MB", video: "单条视频不能超过 {limit} MB", file: "单个文件不能超过 {limit} MB" };
const OVER_BATCH: Record<AttachmentKind, string> = { image: "本次图片合计不能超过 {limit} MB", video: "本次视频合计不能超过 {limit} MB", file: "本次文件合计不能超过 {limit} MB" };
const withLimit = (template: string, limit: number) => template.replace("{limit}", String(limit));

export interface TrayFileLike {
  name: string;
  type: string;
  size: number;
}

export const allows = (policy: UploadPolicy, kind: AttachmentKind) => policy[kind];

// The first fault of a tray (with the files about to join it), or "" when it may be sent. The bytes
// already sent in this batch count against the batch limits.
export function trayFault(files: readonly TrayFileLike[], policy: UploadPolicy | null, sent: Record<AttachmentKind, number>): string {
  if (files.length > TRAY_MAX_FILES) return "一次最多添加 100 个附件";
  const totals: Record<AttachmentKind, number> = { ...sent };
  for (const file of files) {
    if (!ALLOWED_EXT.test(file.name)) return "不支持此附件格式";
    const kind = fileKind(file.name, file.type);
    if (policy && !allows(policy, kind)) return NOT_ALLOWED[kind];
    const limit = policy ? policy.perFileMb[kind] : null;
    if (file.size <= 0 || (limit !== null && file.size > limit * MB)) return withLimit(OVER_FILE[kind], limit ?? 0);
    totals[kind] += file.size;
  }
  if (policy) {
    for (const kind of ["image", "video", "file"] as const) {
      if (totals[kind] > policy.batchMb[kind] * MB) return withLimit(OVER_BATCH[kind], policy.batchMb[kind]);
    }
  }
  return "";
}

// Why one tray file cannot be uploaded now, or "".
export function uploadFault(file: TrayFileLike, policy: UploadPolicy | null): string {
  if (!policy) return "附件准备中，请稍后发送";
  const kind = uploadKind(file.name);
  if (!allows(policy, kind)) return "不支持此类附件";
  const limit = policy.perFileMb[kind];
  if (file.size <= 0 || file.size > limit * MB) return withLimit("文件为空或超过 {limit} MB", limit);
  return "";
}

const QUOTE_MAX_CHARS = 160;

// The compose box after a reply to `message` was started above what it held.
export function replyText(message: ChatMessage, current: string): string {
  const who = message.sender === "user" ? "我" : "客服";
  const what = message.type === "attachment" ? `[附件] ${message.attachment_name ?? ""}` : message.body;
  const quoted = [...what.replace(/\s+/g, " ").trim()].slice(0, QUOTE_MAX_CHARS).join("");
  return [...`> ${who}：${quoted}\n\n${current}`].slice(0, COMPOSE_MAX_CHARS).join("");
}

// Hour and minute, 24-hour, of a time the operator gives in seconds (or as a date text).
export function messageTime(value: unknown): string {
  let date: Date | null = null;
  if (typeof value === "number" && Number.isFinite(value)) date = new Date(value < 1e12 ? value * 1000 : value);
  else if (typeof value === "string" && value !== "") date = new Date(/^\d+$/.test(value) ? Number(value) * 1000 : value);
  if (!date || Number.isNaN(date.getTime())) return "";
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

export type PreviewKind = "image" | "video" | "text" | "pdf" | "unsupported";

export function filePreviewKind(name: string): PreviewKind {
  if (/\.pdf$/i.test(name)) return "pdf";
  if (/\.(txt|csv)$/i.test(name)) return "text";
  return "unsupported";
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : "";
}

// "B" below 1 KiB, "KB" with one decimal below 1 MiB, else "MB" with two.
export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / MB).toFixed(2)} MB`;
}

export interface TextPage {
  text: string;
  firstLine: number;
  lastLine: number;
}

export const PAGE_MAX_LINES = 300;
export const PAGE_MAX_CHARS = 24_000;

// Pages of at most PAGE_MAX_LINES lines or PAGE_MAX_CHARS characters; a line longer than a page is
// cut across pages (each piece keeps its line number). There is always at least one page.
export function textPages(text: string): TextPage[] {
  const pages: TextPage[] = [];
  let current: string[] = [];
  let chars = 0;
  let first = 1;
  let last = 1;
  const flush = () => {
    pages.push({ text: current.join("\n"), firstLine: first, lastLine: last });
    current = [];
    chars = 0;
  };
  text.split(/\r?\n/).forEach((line, index) => {
    const number = index + 1;
    let rest = line;
    for (;;) {
      if (current.length >= PAGE_MAX_LINES) flush();
      const needed = rest.length + (current.length > 0 ? 1 : 0);
      if (chars + needed <= PAGE_MAX_CHARS) {
        if (current.length === 0) first = number;
        current.push(rest);
        chars += needed;
        last = number;
        return;
      }
      if (current.length > 0) {
        flush();
        continue;
      }
      // A line longer than a page on its own.
      first = number;
      last = number;
      current.push(rest.slice(0, PAGE_MAX_CHARS));
      rest = rest.slice(PAGE_MAX_CHARS);
      flush();
    }
  });
  if (current.length > 0 || pages.length === 0) flush();
  return pages;
}

// The bytes of a data address's base64 body; null when it is not one. Previews are decoded here
// rather than fetched, since the page's policy lets scripts fetch no data: address.
export function dataBytes(src: string): Uint8Array | null {
  const match = /^data:[^,;]*(?:;[^,;]*)*;base64,([A-Za-z0-9+/]*={0,2})$/.exec(src);
  if (!match) return null;
  try {
    const raw = atob(match[1]!);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}
