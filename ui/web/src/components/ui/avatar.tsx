import { clsx } from "clsx";
import { UserRound } from "lucide-react";
import { useEffect, useState } from "react";

// A round picture with a coloured fallback of initials, or a generic user icon without either.
export function Avatar({
  src,
  initials,
  colour,
  label,
  className,
}: {
  src: string | null;
  initials: string;
  colour: string;
  label: string;
  className?: string;
}) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const base = clsx("inline-flex shrink-0 items-center justify-center overflow-hidden rounded-full", className);
  if (src && !failed) {
    return <img src={src} alt={label} className={clsx(base, "object-cover")} onError={() => setFailed(true)} />;
  }
  if (initials) {
    return (
      <span role="img" aria-label={label} className={clsx(base, "font-semibold text-white")} style={{ backgroundColor: colour }}>
        {initials}
      </span>
    );
  }
  return (
    <span role="img" aria-label={label} className={clsx(base, "bg-muted text-muted-foreground")}>
      <UserRound className="size-1/2" aria-hidden="true" />
    </span>
  );
}
