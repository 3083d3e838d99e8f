import { insideShell, invoke } from "../../bridge/bridge";
import { safeLink } from "../model/addresses";

// Links in operator texts never navigate the window: a public https address goes to the
// backend, which opens it in the user's browser. Anything else is not sent, and failures are
// not reported (the link simply does nothing).
export function openExternalLink(target: unknown): void {
  const address = safeLink(target);
  if (!address || !insideShell()) return;
  openHttps(address).catch(() => undefined);
}

// Opens an https address in the user's browser; rejects when the backend cannot.
export async function openHttps(target: string): Promise<void> {
  await invoke("account_open_https", { target });
}
