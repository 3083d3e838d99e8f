// A notice's picture enlarged over the whole window, on a dark backdrop above the notices centre,
// which stays open beneath it: a dialog of its own, nested in the centre's, so that Escape, a
// press outside the picture and the close button leave the centre as it was.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useRef } from "react";
import { ImageViewer } from "../../components/support/ImageViewer";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";

export interface NoticePicture {
  src: string;
  alt: string;
}

export function NoticeImagePreview({ picture, onClose }: { picture: NoticePicture | null; onClose: () => void }) {
  const { t } = usePreferences();
  const content = useRef<HTMLDivElement>(null);
  return (
    <DialogPrimitive.Root open={picture !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-[60] bg-black/90" />
        <DialogPrimitive.Content
          ref={content}
          tabIndex={-1}
          className="fixed inset-0 z-[60] flex flex-col gap-2 p-4 text-white outline-none"
          // The picture is what opened, not its close button.
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            content.current?.focus();
          }}
          data-testid="notice-image-preview"
        >
          <div className="flex items-center justify-between gap-2">
            <DialogPrimitive.Title className="text-sm font-semibold">{t("图片预览")}</DialogPrimitive.Title>
            <DialogPrimitive.Description className="sr-only">{t("查看消息原图")}</DialogPrimitive.Description>
            <DialogPrimitive.Close asChild>
              <Button variant="ghost" size="icon" className="text-white hover:bg-white/10" aria-label={t("关闭图片预览")}>
                <X size={18} aria-hidden="true" />
              </Button>
            </DialogPrimitive.Close>
          </div>
          <div className="flex min-h-0 flex-1 items-center justify-center" onClick={(event) => event.target === event.currentTarget && onClose()}>
            {picture && <ImageViewer key={picture.src} src={picture.src} name={picture.alt} onClose={onClose} />}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
