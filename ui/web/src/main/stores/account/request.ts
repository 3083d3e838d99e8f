// Every operator request of the front end goes through accountRequest, so a revoked device is
// signed out from any screen.
import { failureText, invoke } from "../../../bridge/bridge";
import { PAGE_EVENTS } from "../../../bridge/events";
import { isRevocation } from "../../model/accountRules";

// One operator request; a rejected call first passes the revocation check.
export async function accountRequest<T = unknown>(action: string, payload: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>("account_request", { action, payload });
  } catch (failure) {
    const text = failureText(failure);
    if (isRevocation(text)) window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionRevoked));
    throw failure;
  }
}
