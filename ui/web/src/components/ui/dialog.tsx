import * as DialogPrimitive from "@radix-ui/react-dialog";
import { clsx } from "clsx";
import type { ReactNode } from "react";

// Without a description the content says so, instead of pointing at nothing.
const NO_DESCRIPTION = { "aria-describedby": undefined };

// A modal dialog with a title, an optional description and its own content; closing (Escape,
// a press outside, the footer's cancel) goes through `onOpenChange`. `locked` keeps it open
// against Escape and presses outside (a save under way); `outsideCloses` false keeps it open
// against presses outside only.
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  locked = false,
  outsideCloses = true,
  children,
  className,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: ReactNode;
  locked?: boolean;
  outsideCloses?: boolean;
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
          <div className="flex flex-col gap-1.5">
            <DialogPrimitive.Title className="text-base font-semibold">{title}</DialogPrimitive.Title>
            {description && (
              <DialogPrimitive.Description className="text-sm text-muted-foreground">{description}</DialogPrimitive.Description>
            )}
          </div>
          {children}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return <div className="flex flex-wrap justify-end gap-2 pt-1">{children}</div>;
}
