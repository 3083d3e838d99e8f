// Which addresses operator texts may point at. Links leave the window only through the
// backend's public-link opener, so only https links are kept; images may load only from the
// operator's help-image store, a public https address, or (when a caller allows it) the page's
// own origin.

export interface ImageRules {
  // The operator API origin whose help images are accepted.
  imageOrigin?: string;
  allowSameOrigin?: boolean;
}

const HTTPS = /^https:\/\//i;
const HELP_IMAGE_PATH = /^\/api\/client\/help-images\/[A-Za-z0-9_-]{43}$/;

export function safeLink(href: unknown): string | null {
  return typeof href === "string" && HTTPS.test(href) ? href : null;
}

function parse(address: string, base?: string): URL | null {
  try {
    return new URL(address, base);
  } catch {
    return null;
  }
}

const webScheme = (url: URL) => url.protocol === "http:" || url.protocol === "https:";

export function safeImage(src: unknown, rules: ImageRules = {}): string | null {
  if (typeof src !== "string" || src.trim() === "") return null;
  if (rules.imageOrigin) {
    const origin = parse(rules.imageOrigin);
    const url = origin && webScheme(origin) ? parse(src, origin.href) : null;
    if (url && origin && url.origin === origin.origin && webScheme(url) && HELP_IMAGE_PATH.test(url.pathname)) return url.href;
  }
  if (HTTPS.test(src)) return src;
  if (rules.allowSameOrigin && typeof window !== "undefined") {
    const url = parse(src, window.location.href);
    if (url && url.origin === window.location.origin && webScheme(url)) return url.href;
  }
  return null;
}
