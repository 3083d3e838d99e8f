import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { clsx } from "clsx";
import type { ButtonHTMLAttributes, Ref } from "react";

export const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 rounded-lg text-sm font-medium transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:pointer-events-none disabled:opacity-50",
  {
    variants: {
      variant: {
        primary: "bg-accent text-accent-foreground hover:bg-accent/90",
        ghost: "text-foreground hover:bg-muted",
        outline: "border border-border bg-surface text-foreground hover:bg-muted",
        link: "text-accent hover:underline underline-offset-4",
        // A button whose whole look is its own (a list row, a chip, a tile): the caller's classes
        // alone, with the primitive's type and ref.
        plain: "",
      },
      size: {
        md: "h-9 px-4",
        sm: "h-8 px-3",
        icon: "size-9",
      },
    },
    defaultVariants: { variant: "outline", size: "md" },
  },
);

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement>, VariantProps<typeof buttonVariants> {
  asChild?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ className, variant, size, asChild = false, type, ...props }: ButtonProps) {
  const Component = asChild ? Slot : "button";
  // A link sits in running text: it takes no button size unless one is asked for, so the size its
  // caller gives is the only one (two height or padding classes would be decided by CSS order).
  const sized = variant === "link" && size === undefined ? null : size;
  return (
    <Component
      className={variant === "plain" ? className : clsx(buttonVariants({ variant, size: sized }), className)}
      type={asChild ? type : (type ?? "button")}
      {...props}
    />
  );
}
