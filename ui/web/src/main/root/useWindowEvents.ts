// The root's answers to window events: a revoked session opens the account page, a push opens the
// support page or the notice it names, and a ready account warms the plans and advertisements.
// Inside the shell, a support message's menu window is kept ready while the window shows.
import { useEffect } from "react";
import { insideShell } from "../../bridge/bridge";
import { PAGE_EVENTS } from "../../bridge/events";
import { keepMessageMenuWhileShown } from "../../windows/supportWindows";
import { refreshAdvertisements } from "../stores/advertisements";
import { ACCOUNT, SUPPORT } from "../stores/navigation";
import { loadPlans } from "../stores/plans";

interface OpenPush {
  target?: { screen?: string; noticeId?: unknown };
}

// A support message's menu opens in a window of its own, made ahead of the first right click
// while the window shows and closed while it is hidden. A warm-up that fails costs nothing but
// that head start: the first menu tries again.
export function useMessageMenuWarmUp() {
  useEffect(() => (insideShell() ? keepMessageMenuWhileShown() : undefined), []);
}

export function useWindowEvents(open: (key: string) => void, openNotice: (noticeId: unknown) => void) {
  useEffect(() => {
    const revoked = () => open(ACCOUNT);
    const push = (event: Event) => {
      const detail = (event as CustomEvent<OpenPush>).detail;
      if (detail?.target?.screen === "support") open(SUPPORT);
      else openNotice(detail?.target?.noticeId);
    };
    // Plans are warm by the time someone opens them.
    const ready = () => {
      void loadPlans().catch(() => undefined);
      void refreshAdvertisements().catch(() => undefined);
    };
    window.addEventListener(PAGE_EVENTS.accountReady, ready);
    window.addEventListener("corvane.account-revoked", revoked);
    window.addEventListener("corvane.open-push", push);
    return () => {
      window.removeEventListener(PAGE_EVENTS.accountReady, ready);
      window.removeEventListener("corvane.account-revoked", revoked);
      window.removeEventListener("corvane.open-push", push);
    };
  }, [open, openNotice]);
}
