// Where the message list is read to: it returns there when it or its size changes, is held around
// a preview, goes to the bottom when the chat asks, and the last message the user can see is
// marked read while the page is seen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { documentVisible } from "../stores/visibility";
import {
  AT_BOTTOM,
  BOTTOM_PX,
  heldPosition,
  positionOf,
  readPosition,
  releaseHold,
  restorePosition,
  savePosition,
  startHold,
  USER_SCROLL_MS,
  type Hold,
} from "./readPosition";
import type { ChatMessage } from "./model";

const BOTTOM_SLACK_PX = 48;

export interface ReadPositionInputs {
  shown: boolean;
  conversation: boolean;
  messages: readonly ChatMessage[];
  bottomSeq: number;
  previewOpen: boolean;
  markRead(id: number): void;
}

export function useReadPosition({ shown, conversation, messages, bottomSeq, previewOpen, markRead }: ReadPositionInputs) {
  const list = useRef<HTMLDivElement>(null);
  const [farFromBottom, setFarFromBottom] = useState(false);
  const atBottom = useRef(true);

  // What the list is held at around a preview.
  const hold = useRef<Hold | null>(null);
  useLayoutEffect(() => {
    if (previewOpen) hold.current = list.current ? startHold(list.current, Date.now()) : null;
    else hold.current = releaseHold(hold.current, Date.now());
  }, [previewOpen]);

  const scrollToBottom = useCallback(() => {
    const element = list.current;
    if (!element) return;
    hold.current = null;
    element.scrollTop = element.scrollHeight;
    atBottom.current = true;
    setFarFromBottom(false);
    savePosition(AT_BOTTOM);
  }, []);

  // The list returns to where it was read to when it or its size changes: the remembered
  // message, or the bottom (when it was there, when nothing is remembered, or the first time the
  // message is missing).
  const userActed = useRef(0);
  const listHeight = useRef(0);
  const missedOnce = useRef(false);
  const restore = useCallback(() => {
    const element = list.current;
    if (!element || element.clientHeight === 0) return;
    listHeight.current = element.clientHeight;
    const held = heldPosition(hold.current, Date.now());
    if (held && restorePosition(element, held)) return;
    const position = readPosition();
    if (restorePosition(element, position)) return;
    if (!missedOnce.current) {
      missedOnce.current = true;
      restorePosition(element, AT_BOTTOM);
    }
  }, []);
  useLayoutEffect(restore, [messages, conversation, shown, restore]);
  useEffect(() => {
    const element = list.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(restore);
    observer.observe(element);
    return () => observer.disconnect();
  }, [restore]);
  useLayoutEffect(() => {
    if (bottomSeq === 0) return;
    // Held, the list stays; it goes to the bottom at its next change after the hold.
    if (heldPosition(hold.current, Date.now())) savePosition(AT_BOTTOM);
    else scrollToBottom();
  }, [bottomSeq, scrollToBottom]);

  const markSeen = useCallback(() => {
    const element = list.current;
    if (!element || !shown || !documentVisible() || !document.hasFocus()) return;
    const box = element.getBoundingClientRect();
    let seen = 0;
    for (const item of element.querySelectorAll<HTMLElement>("[data-message-id]")) {
      const rect = item.getBoundingClientRect();
      if (rect.top < box.bottom && rect.bottom > box.top) seen = Math.max(seen, Number(item.dataset.messageId));
    }
    if (seen > 0) markRead(seen);
  }, [markRead, shown]);
  useEffect(() => {
    markSeen();
    window.addEventListener("focus", markSeen);
    document.addEventListener("visibilitychange", markSeen);
    return () => {
      window.removeEventListener("focus", markSeen);
      document.removeEventListener("visibilitychange", markSeen);
    };
  }, [markSeen, messages]);

  const onScroll = () => {
    const element = list.current;
    if (!element) return;
    const gap = element.scrollHeight - element.scrollTop - element.clientHeight;
    atBottom.current = gap <= BOTTOM_PX;
    setFarFromBottom(gap > BOTTOM_SLACK_PX);
    const now = Date.now();
    const byUser = now - userActed.current <= USER_SCROLL_MS;
    // A held list goes back to its place unless the user moved it, which ends the hold.
    const held = heldPosition(hold.current, now);
    if (held && byUser && userActed.current > hold.current!.since) hold.current = null;
    else if (held) restorePosition(element, held);
    // Only the user's own scrolls move the memory, and not while the list is resizing.
    if (byUser && !heldPosition(hold.current, now) && element.clientHeight === listHeight.current) savePosition(positionOf(element));
    markSeen();
  };
  const acted = () => {
    userActed.current = Date.now();
  };

  return { list, farFromBottom, atBottom, scrollToBottom, onScroll, acted };
}
