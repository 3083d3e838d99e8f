import { clsx } from "clsx";

export type FlagCountry = "CN" | "US" | "RU";

// Small national flags for the language list, drawn here so they look the same on every system
// (emoji flags are missing from many fonts).
export function Flag({ country, className }: { country: FlagCountry; className?: string }) {
  const frame = clsx("h-4 w-6 shrink-0 overflow-hidden rounded-[3px] ring-1 ring-black/10", className);
  if (country === "CN") {
    return (
      <svg viewBox="0 0 30 20" className={frame} aria-hidden="true" data-flag={country}>
        <rect width="30" height="20" fill="#de2910" />
        <polygon fill="#ffde00" points="5,2 6.2,5.6 10,5.6 6.9,7.8 8.1,11.4 5,9.2 1.9,11.4 3.1,7.8 0,5.6 3.8,5.6" />
        <circle cx="11" cy="2.5" r="0.9" fill="#ffde00" />
        <circle cx="13" cy="4.6" r="0.9" fill="#ffde00" />
        <circle cx="13" cy="7.5" r="0.9" fill="#ffde00" />
        <circle cx="11" cy="9.6" r="0.9" fill="#ffde00" />
      </svg>
    );
  }
  if (country === "RU") {
    return (
      <svg viewBox="0 0 30 20" className={frame} aria-hidden="true" data-flag={country}>
        <rect width="30" height="20" fill="#fff" />
        <rect y="6.67" width="30" height="6.67" fill="#0039a6" />
        <rect y="13.33" width="30" height="6.67" fill="#d52b1e" />
      </svg>
    );
  }
  return (
    <svg viewBox="0 0 30 20" className={frame} aria-hidden="true" data-flag={country}>
      <rect width="30" height="20" fill="#fff" />
      {[0, 2, 4, 6, 8, 10, 12].map((stripe) => (
        <rect key={stripe} y={(stripe * 20) / 13} width="30" height={20 / 13} fill="#b22234" />
      ))}
      <rect width="13" height={(7 * 20) / 13} fill="#3c3b6e" />
    </svg>
  );
}
