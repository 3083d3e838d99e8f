// The page 联系客服: a live chat with the operator's support staff. It stays mounted while other
// pages show, so the socket stays open. Its parts: the chat's run (useSupportChat), the
// conversation's head, the message list and where it is read to, the composer, the message menu
// and the attachment viewer.
import { ArrowDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { openMessageMenu, prepareMessageMenu } from "../../windows/supportWindows";
import { writeClipboardText } from "../stores/clipboard";
import { conversationShown } from "./chat";
import { Composer } from "./Composer";
import { actionsOf, isActionId, type ActionId } from "./messageActions";
import { MessageList, SupportWelcome } from "./MessageList";
import { MessageMenu } from "./MessageMenu";
import type { ChatMessage } from "./model";
import { PreviewDialog } from "./Preview";
import { SupportHeader } from "./SupportHeader";
import { useAttachmentViewer } from "./useAttachmentViewer";
import { useReadPosition } from "./useReadPosition";
import { insideShell, useSupportChat } from "./useSupportChat";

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
  const input = useRef<HTMLTextAreaElement>(null);
  const viewer = useAttachmentViewer(run);
  const [menu, setMenu] = useState<{ x: number; y: number; message: ChatMessage } | null>(null);
  const conversation = conversationShown(state);
  const locked = state.sending || state.uploading;

  const reportConversation = useRef(onConversation);
  reportConversation.current = onConversation;
  useEffect(() => reportConversation.current(conversation), [conversation]);
  useEffect(() => () => reportConversation.current(false), []);
  // A conversation that ends takes its preview with it.
  const hadConversation = useRef(conversation);
  const closePreview = viewer.close;
  useEffect(() => {
    if (hadConversation.current && !conversation) closePreview();
    hadConversation.current = conversation;
  }, [conversation, closePreview]);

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

  const position = useReadPosition({
    shown,
    conversation,
    messages: state.messages,
    bottomSeq: state.bottomSeq,
    previewOpen: viewer.preview !== null,
    markRead: run.markRead,
  });
  const { list } = position;

  const mediaRect = (id: number) =>
    list.current?.querySelector(`[data-message-id="${id}"] .support-inline-media`)?.getBoundingClientRect() ?? null;

  const act = (id: ActionId, message: ChatMessage) => {
    setMenu(null);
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
    } else if (id === "view") void viewer.view(message, "", mediaRect(message.id));
    else viewer.save(message);
  };

  // A right click: the shell's own menu window, which may reach past the main window's edges, or
  // the page's menu elsewhere.
  const openMenu = (x: number, y: number, message: ChatMessage) => {
    if (!insideShell()) {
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
        else if (isActionId(result.action)) act(result.action, message);
      },
    }).catch(() => run.showError("菜单打开失败"));
  };

  return (
    <div className="support-page mx-auto flex h-full w-full max-w-3xl flex-col pt-3" data-testid="support-page" data-status={state.status}>
      {shown && state.error && !state.error.text.includes("服务端连接失败") && (
        <Toast key={state.error.seq} kind="error">
          {t(state.error.text)}
        </Toast>
      )}
      {conversation ? <SupportHeader staff={state.staff} locked={locked} onEnd={run.endConversation} /> : null}

      <div
        ref={list}
        className="relative min-h-0 flex-1 overflow-y-auto py-3"
        onScroll={position.onScroll}
        onWheel={position.acted}
        onTouchStart={position.acted}
        onPointerDown={position.acted}
        onKeyDown={position.acted}
        data-testid="support-list"
      >
        {conversation ? (
          <MessageList state={state} onMenu={openMenu} onView={(message, src, rect) => void viewer.view(message, src, rect)} onReact={run.react} />
        ) : (
          <SupportWelcome />
        )}
        {conversation && position.farFromBottom && (
          <Button size="sm" className="sticky bottom-2 left-full mr-2 shadow" onClick={position.scrollToBottom}>
            <ArrowDown className="size-4" />
            {t("回到最底部")}
          </Button>
        )}
      </div>

      <Composer
        run={run}
        state={state}
        locked={locked}
        input={input}
        onViewTray={(file, rect) => void viewer.viewTray(file, rect)}
        onDraft={() => {
          if (position.atBottom.current) requestAnimationFrame(position.scrollToBottom);
        }}
      />

      {menu && (
        <MessageMenu
          x={menu.x}
          y={menu.y}
          message={menu.message}
          selected={state.reactions[menu.message.id] ?? null}
          onReact={(emoji) => run.react(menu.message.id, emoji)}
          onAct={(id) => act(id, menu.message)}
          onClose={() => setMenu(null)}
        />
      )}

      <PreviewDialog request={viewer.preview} onClose={viewer.close} />
    </div>
  );
}
