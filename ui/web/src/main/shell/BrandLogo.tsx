import { useState, type ReactNode } from "react";

// Only the operator's own pictures: a secure address or an inline image.
const LOGO_ADDRESS = /^(?:https:\/\/|data:image\/)/i;

export function logoAddressAccepted(logo: string | undefined): logo is string {
  return typeof logo === "string" && LOGO_ADDRESS.test(logo);
}

// The operator's logo, or the fallback where there is none or it would not load (a host the page's
// policy refuses, a broken file). A logo that failed stays away until the operator names another.
export function BrandLogo({ logo, className, fallback, alt = "" }: { logo: string | undefined; className: string; fallback: ReactNode; alt?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (logoAddressAccepted(logo) && failed !== logo) {
    return <img src={logo} alt={alt} className={className} draggable={false} data-testid="brand-logo" onError={() => setFailed(logo)} />;
  }
  return <>{fallback}</>;
}
