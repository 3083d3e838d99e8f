// The saved login stays in the backend: the page reads only whether it is kept and for which
// address, and the backend signs in with the stored password when a session action needs it.
import { accountRequest } from "./request";

export interface SavedLogin {
  remember?: unknown;
  email?: unknown;
}

export function readSavedLogin(): Promise<SavedLogin | null> {
  return accountRequest<SavedLogin | null>("saved-login");
}

// The address kept for the next sign-in, with `fallback` (the last signed in) when the backend
// keeps none or cannot say.
export async function savedLoginEmail(fallback: string): Promise<string> {
  try {
    const saved = await readSavedLogin();
    return saved?.remember === true && typeof saved.email === "string" ? saved.email : fallback;
  } catch {
    return fallback;
  }
}
