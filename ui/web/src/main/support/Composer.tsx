// Writing to support: the tray of files about to be sent, the attachment menu (the kinds the
// operator's policy allows; the shell's file dialog or a file input), the compose box (Enter
// sends, Shift+Enter breaks the line, a pasted picture joins the tray), the send button and the
// connection's status.
import { Paperclip, SendHorizontal } from "lucide-react";
import { useLayoutEffect, useRef, type ClipboardEvent, type KeyboardEvent, type RefObject } from "react";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { TrayStrip } from "./Attachments";
import { STATUS_CONNECTED, type ChatRun, type ChatState, type TrayFile } from "./chat";
import { COMPOSE_MAX_CHARS, type AttachmentKind } from "./model";
import { chooseFiles, failureText, FILE_INPUT_TYPES, insideShell, pastedImageName, POLICY_REFRESH_EVENT, trayFileOfBlob } from "./useSupportChat";

export interface ComposerProps {
  run: ChatRun;
  state: ChatState;
  locked: boolean;
  input: RefObject<HTMLTextAreaElement | null>;
  onViewTray(file: TrayFile, rect: DOMRect): void;
  // The draft changed: the list follows it down when it was at its bottom.
  onDraft(): void;
}

// The compose box grows with its text up to most of the window.
function grow(element: HTMLTextAreaElement | null) {
  if (!element) return;
  element.style.height = "36px";
  const most = Math.max(36, window.innerHeight * 0.6 - 64);
  element.style.height = `${Math.min(most, Math.max(36, element.scrollHeight))}px`;
}

export function Composer({ run, state, locked, input, onViewTray, onDraft }: ComposerProps) {
  const { t } = usePreferences();
  const fileInput = useRef<HTMLInputElement>(null);
  const policy = state.policy;
  const anyKind = policy !== null && (policy.image || policy.video || policy.file);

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
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void run.send();
    }
  };
  useLayoutEffect(() => grow(input.current), [state.draft, input]);

  return (
    <>
      <div className="flex flex-col gap-2 border-t border-border pt-2">
        <TrayStrip files={state.tray} sending={locked} onOpen={onViewTray} onRemove={(file) => run.removeFile(file.key)} />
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
              onDraft();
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
    </>
  );
}
