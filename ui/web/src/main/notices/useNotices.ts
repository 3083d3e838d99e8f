// The root page's hold on the notices: the list the hub keeps, the unread count of the toolbar's
// badge, the support chat's unread count, and where the notices centre is open.
import { useCallback, useMemo, useState } from "react";
import type { NoticeItem } from "./rules";

export function useNotices() {
  const [items, setItems] = useState<NoticeItem[]>([]);
  const [supportUnread, setSupportUnread] = useState(0);
  const [dialog, setDialog] = useState<{ open: boolean; noticeId: number | null }>({ open: false, noticeId: null });

  const markRead = useCallback((ids: number[]) => {
    const marked = new Set(ids);
    setItems((was) => was.map((n) => (marked.has(n.id) && !n.is_read ? { ...n, is_read: true } : n)));
  }, []);
  const openAt = useCallback((noticeId: unknown) => {
    setDialog({ open: true, noticeId: typeof noticeId === "number" ? noticeId : null });
  }, []);
  const close = useCallback(() => setDialog({ open: false, noticeId: null }), []);
  const unread = useMemo(() => items.filter((n) => !n.is_read).length, [items]);

  return { items, setItems, unread, supportUnread, setSupportUnread, markRead, dialog, openAt, close };
}
