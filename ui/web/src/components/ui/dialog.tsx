import * as DialogPrimitive from "@radix-ui/react-dialog";
import { clsx } from "clsx";
import { X } from "lucide-react";
import type { ReactNode } from "react";

// Without a description the content says so, instead of pointing at nothing.
const NO_DESCRIPTION = { "aria-describedby": undefined };

// A modal dialog with a title, an optional description and its own content; closing (Escape,
// a press outside, the footer's cancel, the close button that `closeLabel` asks for) goes through
// `onOpenChange`. `locked` keeps it open against all of them (a save under way); `outsideCloses`
// false keeps it open against presses outside only.
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  locked = false,
  outsideCloses = true,
  closeLabel,
  children,
  className,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: ReactNode;
  locked?: boolean;
  outsideCloses?: boolean;
  closeLabel?: string;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={(next) => (locked && !next ? undefined : onOpenChange(next))}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <DialogPrimitive.Content
          className={clsx(
            "fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[min(26rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-xl border border-border bg-surface p-5 text-foreground shadow-xl",
            className,
          )}
          onEscapeKeyDown={(event) => locked && event.preventDefault()}
          onPointerDownOutside={(event) => (locked || !outsideCloses) && event.preventDefault()}
          onInteractOutside={(event) => (locked || !outsideCloses) && event.preventDefault()}
          {...(description ? {} : NO_DESCRIPTION)}
        >
          <div className="flex items-start gap-3">
            <div className="flex min-w-0 flex-1 flex-col gap-1.5">
              <DialogPrimitive.Title className="text-base font-semibold">{title}</DialogPrimitive.Title>
              {description && (
                <DialogPrimitive.Description className="text-sm text-muted-foreground">{description}</DialogPrimitive.Description>
              )}
            </div>
            {closeLabel && (
              <DialogPrimitive.Close
                className="-mt-1 -mr-1 shrink-0 rounded-md p-1 text-muted-foreground hover:bg-muted disabled:opacity-50"
                aria-label={closeLabel}
                disabled={locked}
              >
                <X className="size-4" aria-hidden="true" />
              </DialogPrimitive.Close>
            )}
          </div>
          {children}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

// The footer stays in sight at the dialog's lower edge while what is above it scrolls, so a tall
// dialog in a small window still shows its buttons. It spans the dialog's padding (the sticky
// offset is the padding's height, which the scrolling area leaves out).
export function DialogFooter({ children }: { children: ReactNode }) {
  return (
    <div className="sticky -bottom-5 z-10 -mx-5 -mb-5 flex flex-wrap justify-end gap-2 bg-surface px-5 pt-2 pb-5">{children}</div>
  );
}
