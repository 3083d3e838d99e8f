// The page 联系客服: a live chat with the operator's support staff. It stays mounted while other
// pages show, so the socket stays open.
import { clsx } from "clsx";
import { ArrowDown, Copy, Download, Eye, Headset, Paperclip, Reply, SendHorizontal } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { EmojiPicker } from "../../components/support/EmojiPicker";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { writeClipboardText } from "../stores/clipboard";
import { documentVisible } from "../stores/visibility";
import { AttachmentCard, InlineMedia, TrayStrip } from "./Attachments";
import { conversationShown, STATUS_CONNECTED, type TrayFile } from "./chat";
import { COMPOSE_MAX_CHARS, filePreviewKind, messageTime, type AttachmentKind, type ChatMessage } from "./model";
import { PreviewDialog, type PreviewRequest } from "./Preview";
import {
  AT_BOTTOM,
  BOTTOM_PX,
  heldPosition,
  positionOf,
  readPosition,
  releaseHold,
  restorePosition,
  savePosition,
  startHold,
  USER_SCROLL_MS,
  type Hold,
} from "./readPosition";
import { openMediaPlayer, openMessageMenu, prepareMessageMenu } from "../../windows/supportWindows";
import {
  attachmentSource,
  chooseFiles,
  failureText,
  FILE_INPUT_TYPES,
  insideShell,
  pastedImageName,
  POLICY_REFRESH_EVENT,
  trayFileOfBlob,
  trayKind,
  useSupportChat,
} from "./useSupportChat";

// The rectangle of a medium's small copy (inline or in the tray), which its preview grows out of.
const originOf = (rect: DOMRect) => ({ left: rect.left, top: rect.top, width: rect.width, height: rect.height });

export const QUICK_REACTIONS = ["❤️", "👍", "👎", "🔥", "🥰", "👏", "😁"] as const;
const BOTTOM_SLACK_PX = 48;
const ATTACHMENT_BODY = "[附件]";

type ActionId = "reply" | "copy" | "view" | "save" | "copy-name";

interface MenuAction {
  id: ActionId;
  label: string;
  // The menu window's name of the icon, and the page's own.
  icon: "reply" | "copy" | "image" | "video" | "file" | "download";
  Icon: typeof Reply;
}

function actionsOf(message: ChatMessage): MenuAction[] {
  const reply: MenuAction = { id: "reply", label: "回复", icon: "reply", Icon: Reply };
  if (message.type !== "attachment") return [reply, { id: "copy", label: "复制文本", icon: "copy", Icon: Copy }];
  const kind = message.attachment_kind ?? "file";
  const view = kind === "image" ? "查看图片" : kind === "video" ? "播放视频" : "查看文件";
  return [
    reply,
    { id: "view", label: view, icon: kind, Icon: Eye },
    { id: "save", label: "保存附件", icon: "download", Icon: Download },
    { id: "copy-name", label: "复制文件名", icon: "copy", Icon: Copy },
  ];
}

const ACTION_IDS = new Set<string>(["reply", "copy", "view", "save", "copy-name"]);

export interface SupportPageProps {
  // Whether the page is the one on screen.
  shown: boolean;
  // Told whether a conversation shows, and that none does once the page goes: the root page hides
  // its toolbar meanwhile.
  onConversation(open: boolean): void;
}

export function SupportPage({ shown, onConversation }: SupportPageProps) {
  const { t } = usePreferences();
  const { run, state } = useSupportChat(shown);
  const list = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [preview, setPreview] = useState<PreviewRequest | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; message: ChatMessage } | null>(null);
  const [morePicker, setMorePicker] = useState(false);
  const [farFromBottom, setFarFromBottom] = useState(false);
  const atBottom = useRef(true);
  const conversation = conversationShown(state);
  const locked = state.sending || state.uploading;

  const reportConversation = useRef(onConversation);
  reportConversation.current = onConversation;
  useEffect(() => reportConversation.current(conversation), [conversation]);
  useEffect(() => () => reportConversation.current(false), []);
  // A conversation that ends takes its preview with it.
  const hadConversation = useRef(conversation);
  useEffect(() => {
    if (hadConversation.current && !conversation) setPreview(null);
    hadConversation.current = conversation;
  }, [conversation]);

  // The message menu's window is made ready ahead of its first use (the media window is made for
  // each medium); a failed warm-up is only a warning, since the first use tries again.
  useEffect(() => {
    if (!insideShell()) return;
    prepareMessageMenu().catch((error: unknown) => console.warn("消息菜单准备失败", error));
  }, []);

  // Becoming visible focuses the compose box.
  useEffect(() => {
    if (shown) input.current?.focus();
  }, [shown, conversation]);

  // What the list is held at around a preview.
  const hold = useRef<Hold | null>(null);
  const previewOpen = preview !== null;
  useLayoutEffect(() => {
    if (previewOpen) hold.current = list.current ? startHold(list.current, Date.now()) : null;
    else hold.current = releaseHold(hold.current, Date.now());
  }, [previewOpen]);

  const scrollToBottom = useCallback(() => {
    const element = list.current;
    if (!element) return;
    hold.current = null;
    element.scrollTop = element.scrollHeight;
    atBottom.current = true;
    setFarFromBottom(false);
    savePosition(AT_BOTTOM);
  }, []);

  // The list returns to where it was read to when it or its size changes: the remembered
  // message, or the bottom (when it was there, when nothing is remembered, or the first time the
  // message is missing).
  const userActed = useRef(0);
  const listHeight = useRef(0);
  const missedOnce = useRef(false);
  const restore = useCallback(() => {
    const element = list.current;
    if (!element || element.clientHeight === 0) return;
    listHeight.current = element.clientHeight;
    const held = heldPosition(hold.current, Date.now());
    if (held && restorePosition(element, held)) return;
    const position = readPosition();
    if (restorePosition(element, position)) return;
    if (!missedOnce.current) {
      missedOnce.current = true;
      restorePosition(element, AT_BOTTOM);
    }
  }, []);
  useLayoutEffect(restore, [state.messages, conversation, shown, restore]);
  useEffect(() => {
    const element = list.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(restore);
    observer.observe(element);
    return () => observer.disconnect();
  }, [restore]);
  useLayoutEffect(() => {
    if (state.bottomSeq === 0) return;
    // Held, the list stays; it goes to the bottom at its next change after the hold.
    if (heldPosition(hold.current, Date.now())) savePosition(AT_BOTTOM);
    else scrollToBottom();
  }, [state.bottomSeq, scrollToBottom]);

  // The last message the user can see is marked read, while the page is seen.
  const markSeen = useCallback(() => {
    const element = list.current;
    if (!element || !shown || !documentVisible() || !document.hasFocus()) return;
    const box = element.getBoundingClientRect();
    let seen = 0;
    for (const item of element.querySelectorAll<HTMLElement>("[data-message-id]")) {
      const rect = item.getBoundingClientRect();
      if (rect.top < box.bottom && rect.bottom > box.top) seen = Math.max(seen, Number(item.dataset.messageId));
    }
    if (seen > 0) run.markRead(seen);
  }, [run, shown]);
  useEffect(() => {
    markSeen();
    window.addEventListener("focus", markSeen);
    document.addEventListener("visibilitychange", markSeen);
    return () => {
      window.removeEventListener("focus", markSeen);
      document.removeEventListener("visibilitychange", markSeen);
    };
  }, [markSeen, state.messages]);

  const onScroll = () => {
    const element = list.current;
    if (!element) return;
    const gap = element.scrollHeight - element.scrollTop - element.clientHeight;
    atBottom.current = gap <= BOTTOM_PX;
    setFarFromBottom(gap > BOTTOM_SLACK_PX);
    const now = Date.now();
    const byUser = now - userActed.current <= USER_SCROLL_MS;
    // A held list goes back to its place unless the user moved it, which ends the hold.
    const held = heldPosition(hold.current, now);
    if (held && byUser && userActed.current > hold.current!.since) hold.current = null;
    else if (held) restorePosition(element, held);
    // Only the user's own scrolls move the memory, and not while the list is resizing.
    if (byUser && !heldPosition(hold.current, now) && element.clientHeight === listHeight.current) savePosition(positionOf(element));
    markSeen();
  };
  const acted = () => {
    userActed.current = Date.now();
  };

  const add = (files: TrayFile[]) => {
    if (files.length > 0) run.addFiles(files);
  };
  const pick = async (kind: AttachmentKind) => {
    if (insideShell()) {
      try {
        add(await chooseFiles(kind));
      } catch (failure) {
        run.showError(failureText(failure));
      }
      return;
    }
    const element = fileInput.current;
    if (!element) return;
    element.accept = FILE_INPUT_TYPES[kind];
    element.value = "";
    element.click();
  };
  const onPaste = (event: ClipboardEvent) => {
    const images = [...event.clipboardData.files].filter((f) => f.type.startsWith("image/"));
    if (images.length === 0) return;
    event.preventDefault();
    add(images.map((f) => trayFileOfBlob(f, pastedImageName(f.type))));
  };

  const save = (message: ChatMessage) => void run.download(message);
  const view = async (message: ChatMessage, src = "", rect: DOMRect | null = null) => {
    const id = message.attachment_id;
    const name = message.attachment_name || "媒体预览";
    const onSave = () => save(message);
    if (!id) return save(message);
    const origin = rect ? originOf(rect) : null;
    try {
      const kind = message.attachment_kind;
      if ((kind === "image" || kind === "video") && insideShell()) {
        // Inside the shell media open in their own window over the whole monitor.
        await openMediaPlayer({ kind, attachment: id, name, ...(src ? { src } : {}) }, origin);
        return;
      }
      if (kind === "image" || kind === "video") {
        setPreview({ kind, name, src: src || (await attachmentSource(id)), origin, onSave });
        return;
      }
      const fileKind = filePreviewKind(name);
      if (fileKind === "unsupported") return setPreview({ kind: fileKind, name, src: "", origin: null, onSave });
      setPreview({ kind: fileKind, name, src: await attachmentSource(id), origin: null, onSave });
    } catch (failure) {
      run.showError(failureText(failure));
    }
  };
  const viewTray = async (file: TrayFile, rect: DOMRect) => {
    const kind = trayKind(file);
    const previewKind = kind === "file" ? filePreviewKind(file.name) : kind;
    try {
      const data = previewKind === "unsupported" ? "" : await file.read();
      setPreview({ kind: previewKind, name: file.name, src: data === "" ? "" : `data:${file.type || "application/octet-stream"};base64,${data}`, origin: originOf(rect), onSave: () => undefined });
    } catch (failure) {
      run.showError(failureText(failure));
    }
  };

  const act = (id: ActionId, message: ChatMessage) => {
    setMenu(null);
    setMorePicker(false);
    if (id === "reply") {
      run.reply(message);
      requestAnimationFrame(() => {
        const box = input.current;
        if (!box) return;
        box.focus();
        box.setSelectionRange(box.value.length, box.value.length);
      });
    } else if (id === "copy" || id === "copy-name") {
      void writeClipboardText(id === "copy" ? message.body : (message.attachment_name ?? "")).then((ok) => ok || run.showError("复制失败"));
    } else if (id === "view") void view(message, "", mediaRect(message.id));
    else save(message);
  };

  const mediaRect = (id: number) =>
    list.current?.querySelector(`[data-message-id="${id}"] .support-inline-media`)?.getBoundingClientRect() ?? null;

  // A right click: the shell's own menu window, which may reach past the main window's edges, or
  // the page's menu elsewhere.
  const openMenu = (x: number, y: number, message: ChatMessage) => {
    if (!insideShell()) {
      setMorePicker(false);
      setMenu({ x, y, message });
      return;
    }
    openMessageMenu({
      x,
      y,
      selected: state.reactions[message.id] ?? null,
      actions: actionsOf(message).map(({ id, label, icon }) => ({ id, label, icon })),
      onResult: (result) => {
        if ("emoji" in result) run.react(message.id, result.emoji);
        else if (ACTION_IDS.has(result.action)) act(result.action as ActionId, message);
      },
    }).catch(() => run.showError("菜单打开失败"));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void run.send();
    }
  };
  const grow = (element: HTMLTextAreaElement | null) => {
    if (!element) return;
    element.style.height = "36px";
    const most = Math.max(36, window.innerHeight * 0.6 - 64);
    element.style.height = `${Math.min(most, Math.max(36, element.scrollHeight))}px`;
  };
  useLayoutEffect(() => grow(input.current), [state.draft]);

  const staff = state.staff;
  const policy = state.policy;
  const anyKind = policy !== null && (policy.image || policy.video || policy.file);
  const hoursTitle = t("马来西亚时间（UTC+8）");

  return (
    <div className="support-page mx-auto flex h-full w-full max-w-3xl flex-col pt-3" data-testid="support-page" data-status={state.status}>
      {shown && state.error && !state.error.text.includes("服务端连接失败") && (
        <Toast key={state.error.seq} kind="error">
          {t(state.error.text)}
        </Toast>
      )}
      {conversation ? (
        <header className="flex items-center gap-3 border-b border-border pb-3" data-testid="support-header">
          {staff.avatar ? (
            <img src={staff.avatar} alt={t("客服头像")} className="size-10 rounded-full object-cover" />
          ) : (
            <span role="img" aria-label={t("客服头像")} className="flex size-10 items-center justify-center rounded-full bg-accent/15 text-accent">
              <Headset className="size-5" />
            </span>
          )}
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <span className={clsx("size-2 rounded-full", staff.offline ? "bg-muted-foreground" : "bg-success")} role="img" aria-label={t(staff.offline ? "客服离线" : "客服在线")} />
              <span className="truncate text-sm font-semibold">{t(staff.name)}</span>
            </div>
            <p className="truncate text-xs text-muted-foreground">{t(staff.description)}</p>
            <p className="text-xs text-muted-foreground">
              {t("服务时间")} <span data-tooltip={hoursTitle} title={hoursTitle}>{staff.hours}</span>
            </p>
          </div>
          <Button size="sm" disabled={locked} onClick={run.endConversation} data-testid="support-end">
            {t("结束对话")}
          </Button>
        </header>
      ) : null}

      <div
        ref={list}
        className="relative min-h-0 flex-1 overflow-y-auto py-3"
        onScroll={onScroll}
        onWheel={acted}
        onTouchStart={acted}
        onPointerDown={acted}
        onKeyDown={acted}
        data-testid="support-list"
      >
        {conversation ? (
          <ol className="flex flex-col gap-3">
            {state.messages.map((message) => {
              const own = message.sender === "user";
              const reaction = state.reactions[message.id];
              const attachment = message.type === "attachment";
              const caption = attachment && message.body !== "" && !message.body.startsWith(ATTACHMENT_BODY) ? message.body : "";
              return (
                <li
                  key={message.id}
                  data-message-id={message.id}
                  data-sender={message.sender}
                  data-testid="support-message"
                  className={clsx("flex items-end gap-2", own ? "flex-row-reverse" : "flex-row")}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    openMenu(event.clientX, event.clientY, message);
                  }}
                >
                  {!own &&
                    (staff.avatar ? (
                      <img src={staff.avatar} alt={t("客服头像")} className="size-7 rounded-full object-cover" />
                    ) : (
                      <span role="img" aria-label={t("客服头像")} className="flex size-7 shrink-0 items-center justify-center rounded-full bg-accent/15 text-accent">
                        <Headset className="size-4" />
                      </span>
                    ))}
                  <div className={clsx("flex max-w-[75%] flex-col gap-1", own ? "items-end" : "items-start")}>
                    <div className={clsx("rounded-2xl px-3 py-2 text-sm", own ? "bg-accent text-accent-foreground" : "bg-muted text-foreground")}>
                      {attachment ? (
                        <div className="flex flex-col gap-1">
                          {message.attachment_kind === "image" || message.attachment_kind === "video" ? (
                            <InlineMedia message={message} onOpen={(rect, src) => void view(message, src, rect)} />
                          ) : (
                            <AttachmentCard message={message} download={state.downloads[message.attachment_id ?? ""] ?? "idle"} onOpen={() => void view(message)} />
                          )}
                          {caption && <span className="whitespace-pre-wrap break-words">{caption}</span>}
                        </div>
                      ) : (
                        <span className="whitespace-pre-wrap break-words" data-testid="support-message-body">
                          {message.body}
                        </span>
                      )}
                    </div>
                    <span className="text-[11px] text-muted-foreground" data-testid="support-meta">
                      {messageTime(message.created_at)}
                      {own && ` · ${t((state.read?.admin_read ?? 0) >= message.id ? "已读" : "已送达")}`}
                    </span>
                    {reaction && (
                      <button type="button" className="rounded-full border border-border bg-surface px-2 text-sm" aria-label={`${t("取消表情回应 ")}${reaction}`} onClick={() => run.react(message.id, reaction)}>
                        {reaction}
                      </button>
                    )}
                  </div>
                </li>
              );
            })}
          </ol>
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center" data-testid="support-welcome">
            <Headset className="size-10 text-accent" aria-hidden="true" />
            <h2 className="text-lg font-semibold">{t("在线客服")}</h2>
            <p className="text-sm text-muted-foreground">{t("描述遇到的问题，我们会在这里回复你。")}</p>
            <p className="mt-4 text-sm font-medium">{t("有什么可以帮你？")}</p>
            <p className="text-xs text-muted-foreground">{t("发送问题描述或截图，开始与客服沟通。")}</p>
          </div>
        )}
        {conversation && farFromBottom && (
          <Button size="sm" className="sticky bottom-2 left-full mr-2 shadow" onClick={scrollToBottom}>
            <ArrowDown className="size-4" />
            {t("回到最底部")}
          </Button>
        )}
      </div>

      <div className="flex flex-col gap-2 border-t border-border pt-2">
        <TrayStrip files={state.tray} sending={locked} onOpen={(file, rect) => void viewTray(file, rect)} onRemove={(file) => run.removeFile(file.key)} />
        <div className="flex items-end gap-2">
          <DropdownMenu onOpenChange={(open) => open && window.dispatchEvent(new CustomEvent(POLICY_REFRESH_EVENT))}>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon" aria-label={t("添加附件")} disabled={locked} data-testid="support-attach">
                <Paperclip className="size-4" />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="start">
              {policy === null && <DropdownMenuItem disabled>{t("正在读取附件权限…")}</DropdownMenuItem>}
              {policy !== null && !anyKind && <DropdownMenuItem disabled>{t("暂未开放附件上传")}</DropdownMenuItem>}
              {policy?.image && <DropdownMenuItem onSelect={() => void pick("image")}>{t("添加图片")}</DropdownMenuItem>}
              {policy?.video && <DropdownMenuItem onSelect={() => void pick("video")}>{t("添加视频")}</DropdownMenuItem>}
              {policy?.file && <DropdownMenuItem onSelect={() => void pick("file")}>{t("添加文件")}</DropdownMenuItem>}
            </DropdownMenuContent>
          </DropdownMenu>
          <textarea
            ref={input}
            aria-label={t("消息内容")}
            placeholder={t("输入消息…")}
            maxLength={COMPOSE_MAX_CHARS}
            value={state.draft}
            disabled={state.sending}
            onChange={(event) => {
              run.setDraft(event.target.value);
              if (atBottom.current) requestAnimationFrame(scrollToBottom);
            }}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            rows={1}
            className="min-h-9 flex-1 resize-none rounded-lg border border-border bg-surface px-3 py-2 text-sm outline-none focus:border-accent"
            data-testid="support-input"
          />
          <Button
            variant="primary"
            disabled={locked || state.status !== STATUS_CONNECTED || (state.draft.trim() === "" && state.tray.length === 0)}
            onClick={() => void run.send()}
            data-testid="support-send"
          >
            <SendHorizontal className="size-4" />
            {t(state.sending ? "发送中…" : "发送")}
          </Button>
        </div>
        <p className="text-[11px] text-muted-foreground" data-testid="support-status">
          {t(state.status)}
        </p>
      </div>
      <input
        ref={fileInput}
        type="file"
        multiple
        hidden
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          add(files.map((f) => trayFileOfBlob(f, f.name)));
        }}
      />

      {menu && (
        <div className="fixed inset-0 z-40" onClick={() => setMenu(null)} onContextMenu={(e) => (e.preventDefault(), setMenu(null))}>
          <div
            role="menu"
            className="absolute w-[min(20rem,calc(100vw-1rem))] rounded-xl border border-border bg-surface p-1 text-sm shadow-xl"
            style={{ left: Math.max(8, Math.min(menu.x, window.innerWidth - 328)), top: Math.max(8, Math.min(menu.y, window.innerHeight - (morePicker ? 470 : 260))) }}
            onClick={(e) => e.stopPropagation()}
            data-testid="support-menu"
          >
            <div className="flex justify-between px-1 pb-1" role="group" aria-label={t("快捷表情回应")}>
              {QUICK_REACTIONS.map((emoji) => (
                <button
                  key={emoji}
                  type="button"
                  role="menuitemradio"
                  aria-checked={state.reactions[menu.message.id] === emoji}
                  className={clsx("rounded-md p-1 text-lg hover:bg-muted", state.reactions[menu.message.id] === emoji && "bg-muted")}
                  onClick={() => {
                    run.react(menu.message.id, emoji);
                    setMenu(null);
                  }}
                >
                  {emoji}
                </button>
              ))}
            </div>
            <button type="button" className="w-full rounded-md px-2 py-1 text-left text-xs text-muted-foreground hover:bg-muted" aria-expanded={morePicker} onClick={() => setMorePicker(!morePicker)}>
              {t(morePicker ? "收起表情" : "更多表情")}
            </button>
            {morePicker ? (
              <EmojiPicker
                selected={state.reactions[menu.message.id] ?? null}
                onPick={(emoji) => {
                  run.react(menu.message.id, emoji);
                  setMenu(null);
                  setMorePicker(false);
                }}
                onBack={() => setMorePicker(false)}
              />
            ) : (
              actionsOf(menu.message).map((action) => (
                <button key={action.id} type="button" role="menuitem" className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-muted" onClick={() => act(action.id, menu.message)}>
                  <action.Icon className="size-4" aria-hidden="true" />
                  {t(action.label)}
                </button>
              ))
            )}
          </div>
        </div>
      )}

      <PreviewDialog request={preview} onClose={() => setPreview(null)} />
    </div>
  );
}
