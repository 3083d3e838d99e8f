// Whether the operator replaces the built-in support chat with its own widget, followed from the
// client configuration; and the origin the widget's page is loaded from.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../bridge/bridge";
import { PAGE_EVENTS } from "../../bridge/events";
import { externalSupportOf, sameSupport, type ExternalSupport } from "../model/supportWidget";
import { accountRequest } from "./account/request";
import { useVisibleRefresh } from "./visibility";

export const SUPPORT_SETTINGS_POLL_MS = 30_000;

export function useExternalSupport(): ExternalSupport | null {
  const [support, setSupport] = useState<ExternalSupport | null>(null);
  const reading = useRef(false);
  const askedMeanwhile = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  // One read at a time. A read asked for while one runs (the window gained focus, say) follows
  // it once: the running one may have been answered before the operator's change. A failed read
  // keeps what was known.
  const read = useCallback(function readConfig() {
    if (reading.current) {
      askedMeanwhile.current = true;
      return;
    }
    reading.current = true;
    askedMeanwhile.current = false;
    accountRequest("config")
      .then((config) => {
        if (!mounted.current) return;
        const next = externalSupportOf(config);
        setSupport((was) => (sameSupport(was, next) ? was : next));
      })
      .catch(() => undefined)
      .finally(() => {
        reading.current = false;
        if (askedMeanwhile.current && mounted.current) readConfig();
      });
  }, []);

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
