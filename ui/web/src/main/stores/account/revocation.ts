// The forced sign-out: a revoked device forgets the session, stops the connection and says so.
import { useEffect } from "react";
import { failureText, invoke } from "../../../bridge/bridge";
import { PAGE_EVENTS } from "../../../bridge/events";

export const REVOKED_MESSAGE = "设备已下线，请重新登录";

export function useForcedSignOut(clearUser: () => void, setError: (text: string) => void): void {
  useEffect(() => {
    const revoked = async () => {
      await invoke("account_forget").catch(() => undefined);
      clearUser();
      setError(REVOKED_MESSAGE);
      try {
        await invoke("core_stop");
      } catch (failure) {
        setError(`设备已下线，断开失败：${failureText(failure)}`);
      }
      window.dispatchEvent(new CustomEvent(PAGE_EVENTS.accountRevoked));
    };
    const onRevoked = () => void revoked();
    window.addEventListener(PAGE_EVENTS.sessionRevoked, onRevoked);
    return () => window.removeEventListener(PAGE_EVENTS.sessionRevoked, onRevoked);
  }, [clearUser, setError]);
}
