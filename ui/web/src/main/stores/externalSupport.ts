// Whether the operator replaces the built-in support chat with its own widget, followed from the
// client configuration; and the origin the widget's page is loaded from.
import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../bridge/bridge";
import { PAGE_EVENTS } from "../../bridge/events";
import { singleFlight } from "../model/singleFlight";
import { externalSupportOf, sameSupport, type ExternalSupport } from "../model/supportWidget";
import { accountRequest } from "./account/request";
import { useVisibleRefresh } from "./visibility";

export const SUPPORT_SETTINGS_POLL_MS = 30_000;

export function useExternalSupport(): ExternalSupport | null {
  const [support, setSupport] = useState<ExternalSupport | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  // A read asked for while one runs (the window gained focus, say) follows it: the running one
  // may have been answered before the operator's change. A failed read keeps what was known.
  const read = useMemo(
    () =>
      singleFlight(async () => {
        if (!mounted.current) return;
        try {
          const next = externalSupportOf(await accountRequest("config"));
          if (mounted.current) setSupport((was) => (sameSupport(was, next) ? was : next));
        } catch {
          // What was known stands.
        }
      }),
    [],
  );

  useVisibleRefresh(true, SUPPORT_SETTINGS_POLL_MS, read);
  useEffect(() => {
    window.addEventListener(PAGE_EVENTS.updatePush, read);
    return () => window.removeEventListener(PAGE_EVENTS.updatePush, read);
  }, [read]);
  return support;
}

// The origin the backend currently uses for the operator, asked once; until it answers, and if
// it fails, the build's own.
export function useWidgetOrigin(): string {
  const [origin, setOrigin] = useState(__CORVANE_DEFAULT_API_ORIGIN__);
  useEffect(() => {
    let live = true;
    invoke<unknown>("account_gateway")
      .then((answer) => {
        if (live && typeof answer === "string" && answer !== "") setOrigin(answer);
      })
      .catch(() => undefined);
    return () => void (live = false);
  }, []);
  return origin;
}
