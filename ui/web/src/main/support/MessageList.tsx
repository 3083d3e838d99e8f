// The conversation's messages (or the welcome before there is one): each with its sender's
// picture, its text or attachment, its time and read mark, and the reaction given to it.
import { clsx } from "clsx";
import { Headset } from "lucide-react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { AttachmentCard, InlineMedia } from "./Attachments";
import type { ChatState } from "./chat";
import { messageTime, type ChatMessage } from "./model";
import { StaffAvatar } from "./SupportHeader";

const ATTACHMENT_BODY = "[附件]";

export interface MessageListProps {
  state: ChatState;
  onMenu(x: number, y: number, message: ChatMessage): void;
  onView(message: ChatMessage, src?: string, rect?: DOMRect | null): void;
  onReact(id: number, emoji: string): void;
}

export function MessageList({ state, onMenu, onView, onReact }: MessageListProps) {
  const { t } = usePreferences();
  return (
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
              onMenu(event.clientX, event.clientY, message);
            }}
          >
            {!own && <StaffAvatar staff={state.staff} small />}
            <div className={clsx("flex max-w-[75%] flex-col gap-1", own ? "items-end" : "items-start")}>
              <div className={clsx("rounded-2xl px-3 py-2 text-sm", own ? "bg-accent text-accent-foreground" : "bg-muted text-foreground")}>
                {attachment ? (
                  <div className="flex flex-col gap-1">
                    {message.attachment_kind === "image" || message.attachment_kind === "video" ? (
                      <InlineMedia message={message} onOpen={(rect, src) => onView(message, src, rect)} />
                    ) : (
                      <AttachmentCard message={message} download={state.downloads[message.attachment_id ?? ""] ?? "idle"} onOpen={() => onView(message)} />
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
                <Button variant="plain" className="rounded-full border border-border bg-surface px-2 text-sm" aria-label={`${t("取消表情回应 ")}${reaction}`} onClick={() => onReact(message.id, reaction)}>
                  {reaction}
                </Button>
              )}
            </div>
          </li>
        );
      })}
    </ol>
  );
}

export function SupportWelcome() {
  const { t } = usePreferences();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-center" data-testid="support-welcome">
      <Headset className="size-10 text-accent" aria-hidden="true" />
      <h2 className="text-lg font-semibold">{t("在线客服")}</h2>
      <p className="text-sm text-muted-foreground">{t("描述遇到的问题，我们会在这里回复你。")}</p>
      <p className="mt-4 text-sm font-medium">{t("有什么可以帮你？")}</p>
      <p className="text-xs text-muted-foreground">{t("发送问题描述或截图，开始与客服沟通。")}</p>
    </div>
  );
}
