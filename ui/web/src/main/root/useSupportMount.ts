// Whether and how the support chat is mounted. The operator's own support widget takes the place
// of the support page. Otherwise the chat stays mounted while other pages show, so its socket
// stays open; clearing the support cache removes it until the page is opened again. A
// conversation on the support page takes the toolbar's place.
import { useEffect, useState } from "react";
import { PAGE_EVENTS } from "../../bridge/events";
import { useExternalSupport } from "../stores/externalSupport";
import { HOME, SUPPORT } from "../stores/navigation";

export function useSupportMount(page: string, open: (key: string) => void) {
  const externalSupport = useExternalSupport();
  const widgetOn = externalSupport?.enabled === true;
  useEffect(() => {
    if (widgetOn && page === SUPPORT) open(HOME);
  }, [widgetOn, page, open]);

  const [cleared, setCleared] = useState(false);
  useEffect(() => {
    const clear = () => setCleared(true);
    window.addEventListener(PAGE_EVENTS.supportCacheClear, clear);
    return () => window.removeEventListener(PAGE_EVENTS.supportCacheClear, clear);
  }, []);
  useEffect(() => {
    if (page === SUPPORT) setCleared(false);
  }, [page]);

  const [conversation, setConversation] = useState(false);
  return {
    externalSupport: widgetOn ? externalSupport : null,
    widgetOn,
    chatMounted: !widgetOn && !cleared,
    conversationShown: page === SUPPORT && conversation,
    setConversation,
  };
}
