// Opening an attachment: inside the shell pictures and videos open in the media window over the
// whole monitor; elsewhere, and for documents, in the page's preview, grown out of the copy that
// was clicked. A file from the tray is previewed from its own bytes.
import { useCallback, useState } from "react";
import { openMediaPlayer } from "../../windows/supportWindows";
import type { ChatRun, TrayFile } from "./chat";
import { filePreviewKind, type ChatMessage } from "./model";
import type { PreviewRequest } from "./Preview";
import { attachmentSource, failureText, insideShell, trayKind } from "./useSupportChat";

// The rectangle of a medium's small copy (inline or in the tray), which its preview grows out of.
const originOf = (rect: DOMRect) => ({ left: rect.left, top: rect.top, width: rect.width, height: rect.height });

export function useAttachmentViewer(run: ChatRun) {
  const [preview, setPreview] = useState<PreviewRequest | null>(null);
  const close = useCallback(() => setPreview(null), []);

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
  return { preview, close, view, viewTray, save };
}
