// The in-page preview of an attachment or a tray file: images and videos on a dark background,
// texts in the text reader, PDFs in the PDF reader, anything else with a way to save it.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { ImageViewer } from "../../components/support/ImageViewer";
import { originMotion, play, reducedMotion, type OriginRect } from "../../components/support/motion";
import { VideoPlayer } from "../../components/support/VideoPlayer";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { dataBytes, extensionOf, type PreviewKind } from "./model";
import { TextReader } from "./TextReader";

const PdfReader = lazy(() => import("./PdfReader"));

export const LOAD_FAILED = "预览加载失败，请尝试保存附件后查看。";

export interface PreviewRequest {
  kind: PreviewKind;
  name: string;
  // A data address; empty for "unsupported".
  src: string;
  // Where the medium's small copy stands in the chat, which the preview grows out of and shrinks
  // back into; null when there is none.
  origin: OriginRect | null;
  onSave(): void;
}

export function describePreview(kind: PreviewKind, name: string): string {
  if (kind === "video") return "视频预览";
  if (kind === "image") return "图片预览";
  const ext = extensionOf(name).toUpperCase();
  return `${ext === "" ? "文件" : ext} · 只读预览`;
}

function decodeText(src: string): string | null {
  const bytes = dataBytes(src);
  if (!bytes) return null;
  return new TextDecoder("utf-8").decode(bytes);
}

export function PreviewDialog({ request, onClose }: { request: PreviewRequest | null; onClose(): void }) {
  const { t } = usePreferences();
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [request]);
  const text = useMemo(() => (request?.kind === "text" ? decodeText(request.src) : null), [request]);
  const pdf = useMemo(() => (request?.kind === "pdf" ? dataBytes(request.src) : null), [request]);
  const open = request !== null;
  const description = request ? describePreview(request.kind, request.name) : "";
  const media = request?.kind === "image" || request?.kind === "video";

  // A medium grows from its small copy once it has its size, and shrinks back before the dialog
  // goes; a request replaced meanwhile is not closed by the old one's shrink.
  const content = useRef<HTMLDivElement>(null);
  const shown = useRef(request);
  shown.current = request;
  const closing = useRef<PreviewRequest | null>(null);
  const frame = () => content.current?.querySelector<HTMLElement>(".support-video-frame") ?? null;
  const grow = () => {
    const element = frame();
    const motion = element && request ? originMotion("grow", element.getBoundingClientRect(), request.origin, reducedMotion()) : null;
    if (motion) void play(element, motion.keyframes, motion.options);
  };
  const close = () => {
    if (!request || closing.current === request) return;
    closing.current = request;
    const element = media ? frame() : null;
    const motion = element ? originMotion("shrink", element.getBoundingClientRect(), request.origin, reducedMotion()) : null;
    if (!motion) return onClose();
    void play(element, motion.keyframes, motion.options).then(() => {
      if (shown.current === request) onClose();
    });
  };

  let body = null;
  if (request) {
    if (failed || (request.kind === "text" && text === null) || (request.kind === "pdf" && pdf === null)) {
      body = <p className="p-6 text-center text-sm text-danger" data-testid="preview-error">{t(LOAD_FAILED)}</p>;
    } else if (request.kind === "image") {
      body = <ImageViewer src={request.src} name={request.name} onClose={close} onReady={grow} onError={() => setFailed(true)} />;
    } else if (request.kind === "video") {
      body = <VideoPlayer src={request.src} onClose={close} onReady={grow} onError={() => setFailed(true)} />;
    } else if (request.kind === "text") {
      body = <TextReader text={text} onSave={request.onSave} />;
    } else if (request.kind === "pdf" && pdf) {
      body = (
        <Suspense fallback={<p className="p-6 text-center text-sm text-muted-foreground">{t("正在加载预览…")}</p>}>
          <PdfReader bytes={pdf} onSave={request.onSave} />
        </Suspense>
      );
    } else {
      body = (
        <div className="flex flex-col items-center gap-3 p-6 text-sm">
          <p>{t("此格式暂不支持内嵌预览，可保存附件后查看。")}</p>
          <Button onClick={request.onSave}>{t("保存附件")}</Button>
        </div>
      );
    }
  }

  return (
    <DialogPrimitive.Root open={open} onOpenChange={(next) => !next && close()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={media ? "fixed inset-0 z-50 bg-black/90" : "fixed inset-0 z-50 bg-black/40"} />
        <DialogPrimitive.Content
          ref={content}
          className={
            media
              ? "fixed inset-0 z-50 flex flex-col p-4 text-white"
              : "fixed left-1/2 top-1/2 z-50 flex h-[min(44rem,calc(100vh-2rem))] w-[min(52rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-xl border border-border bg-surface p-4 text-foreground shadow-xl"
          }
          data-testid="support-preview"
          data-kind={request?.kind}
        >
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <DialogPrimitive.Title className="truncate text-sm font-semibold">{request?.name}</DialogPrimitive.Title>
              <DialogPrimitive.Description className={media ? "text-xs text-white/70" : "text-xs text-muted-foreground"}>{t(description)}</DialogPrimitive.Description>
            </div>
            <DialogPrimitive.Close asChild>
              <Button size="sm" variant="ghost" className={media ? "text-white hover:bg-white/10" : ""}>
                {t("关闭")}
              </Button>
            </DialogPrimitive.Close>
          </div>
          <div className={media ? "flex min-h-0 flex-1 items-center justify-center" : "flex min-h-0 flex-1 flex-col"} onClick={(e) => media && e.target === e.currentTarget && close()}>
            {body}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
