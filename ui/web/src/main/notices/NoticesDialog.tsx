// The notices centre: the operator's notices in two categories, each notice read as rich text with
// enlargeable images, and marked read one by one or all at once.
import { clsx } from "clsx";
import { ArrowLeft, CheckCheck, Megaphone, Sparkles } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { Badge, countBadgeText } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent } from "../../components/ui/modal";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { RichText } from "../richtext/RichText";
import { useVisibleInterval } from "../stores/visibility";
import { NoticeImagePreview, type NoticePicture } from "./NoticeImagePreview";
import { requestNoticesRefresh, useNoticeReading, useNoticesStatus, useOperatorOrigin } from "./centre";
import { CATEGORIES, CATEGORY_LABELS, isRead, noticeTimeLabel, plainBody, type NoticeItem, type NoticeKind } from "./rules";

export const CLOCK_TICK_MS = 60_000;

export interface NoticesDialogProps {
  notices: readonly NoticeItem[];
  noticeId: number | null;
  open: boolean;
  onClose(): void;
  email: string;
  onRead(ids: number[]): void;
}

const ICONS = { announcement: Megaphone, marketing: Sparkles } as const;
const EMPTY_TEXT: Record<NoticeKind, string> = { announcement: "暂无系统公告", marketing: "暂无活动消息" };
const newestFirst = (a: NoticeItem, b: NoticeItem) => b.id - a.id;
const bodyText = (body: unknown) => (typeof body === "string" ? body : JSON.stringify(body));

export function NoticesDialog({ notices, noticeId, open, onClose, email, onRead }: NoticesDialogProps) {
  const { t, preferences } = usePreferences();
  const { language } = preferences;
  const [category, setCategory] = useState<NoticeKind | null>(null);
  const [openId, setOpenId] = useState<number | null>(null);
  const [preview, setPreview] = useState<NoticePicture | null>(null);
  const [now, setNow] = useState(() => new Date());
  const reading = useNoticeReading(email, onRead);
  const status = useNoticesStatus(email);
  const origin = useOperatorOrigin(open);
  useVisibleInterval(open, CLOCK_TICK_MS, () => setNow(new Date()));

  const richOptions = useMemo(() => ({ imageOrigin: origin || undefined, onOpenImage: (src: string, alt: string) => setPreview({ src, alt }) }), [origin]);
  const { readIds, mark, clearMarkError } = reading;
  const read = useCallback((n: NoticeItem) => isRead(n, readIds), [readIds]);
  const shown = openId === null ? null : (notices.find((n) => n.id === openId) ?? null);

  // Each opening refreshes the list, and starts where the caller asked: on a notice still in the
  // list, or on the overview.
  useEffect(() => {
    if (!open) {
      setCategory(null);
      setOpenId(null);
      clearMarkError();
      return;
    }
    setNow(new Date());
    requestNoticesRefresh();
    const target = noticeId === null ? undefined : notices.find((n) => n.id === noticeId);
    setCategory(target ? target.kind : null);
    setOpenId(target ? target.id : null);
    // Only a new opening or a new target moves the view, not a refreshed list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, noticeId]);

  // Reading a notice marks it read.
  useEffect(() => {
    if (open && shown && !read(shown)) void mark([shown.id]);
  }, [open, shown, read, mark]);

  const byKind = useMemo(() => {
    const lists: Record<NoticeKind, NoticeItem[]> = { announcement: [], marketing: [] };
    for (const n of notices) lists[n.kind].push(n);
    for (const kind of CATEGORIES) lists[kind].sort(newestFirst);
    return lists;
  }, [notices]);

  const unreadOf = (kind: NoticeKind | null) =>
    (kind === null ? notices : byKind[kind]).filter((n) => !read(n)).map((n) => n.id);

  const back = () => {
    if (shown) setOpenId(null);
    else if (category !== null) setCategory(null);
    else onClose();
  };

  const title = shown ? shown.title : category !== null ? t(CATEGORY_LABELS[category]) : t("我的消息");
  const feedback = reading.markError || status.error;
  const retry = () => {
    if (reading.markError && reading.pendingIds.current.length > 0) reading.retryMarking();
    else {
      clearMarkError();
      requestNoticesRefresh();
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent
        title={title}
        description={<span className="sr-only">{t("查看系统公告与活动消息")}</span>}
        closeLabel={t("关闭消息")}
        className={clsx("w-[min(560px,calc(100vw-32px))]", shown ? "messages-reading" : category === null && "messages-overview")}
        data-testid="notices-dialog"
      >
        <div className="flex items-center justify-between gap-2">
          <Button variant="ghost" size="sm" onClick={back} data-testid="notices-back">
            <ArrowLeft size={15} aria-hidden="true" />
            {t("返回消息列表")}
          </Button>
          {!shown && (
            <Button
              variant="ghost"
              size="sm"
              data-tooltip={t("一键清理未读消息")}
              disabled={reading.marking || unreadOf(category).length === 0}
              onClick={() => void mark(unreadOf(category))}
              data-testid="notices-read-all"
            >
              <CheckCheck size={15} aria-hidden="true" />
              {t("全部标为已读")}
            </Button>
          )}
        </div>
        {feedback && (
          <div className="flex items-center justify-between gap-2 rounded-md bg-danger/10 px-3 py-2 text-sm text-danger" role="alert" data-testid="notices-feedback">
            <span>{t(feedback)}</span>
            <Button size="sm" variant="outline" disabled={reading.marking || status.loading} onClick={retry}>
              {t("重试")}
            </Button>
          </div>
        )}
        {shown ? (
          <article className="flex flex-col gap-2" data-testid="notice-reading">
            <span className="text-xs text-muted-foreground">{noticeTimeLabel(shown.created_at, now, language)}</span>
            <RichText
              value={bodyText(shown.body)}
              options={richOptions}
            />
          </article>
        ) : category === null ? (
          <div className="flex flex-col gap-2">
            {CATEGORIES.map((kind) => {
              const Icon = ICONS[kind];
              const newest = byKind[kind][0];
              const unread = unreadOf(kind).length;
              return (
                <Button variant="plain"
                  key={kind}
                  className="flex items-center gap-3 rounded-lg border border-border p-3 text-left hover:bg-muted"
                  onClick={() => setCategory(kind)}
                  data-testid={`notices-category-${kind}`}
                >
                  <span className="relative flex size-10 shrink-0 items-center justify-center rounded-full bg-muted text-accent">
                    <Icon size={19} aria-hidden="true" />
                    {unread > 0 && <Badge className="absolute -top-1 -right-1">{countBadgeText(unread)}</Badge>}
                  </span>
                  <span className="flex min-w-0 flex-1 flex-col">
                    <span className="font-medium">{t(CATEGORY_LABELS[kind])}</span>
                    <span className="truncate text-sm text-muted-foreground">{newest ? newest.title : t("暂无消息")}</span>
                  </span>
                  <span className="shrink-0 text-xs text-muted-foreground">{newest ? noticeTimeLabel(newest.created_at, now, language) : ""}</span>
                </Button>
              );
            })}
          </div>
        ) : byKind[category].length === 0 ? (
          <p className="py-6 text-center text-sm text-muted-foreground">{t(EMPTY_TEXT[category])}</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {byKind[category].map((n) => (
              <li key={n.id} className="flex flex-col gap-1">
                <span className="text-xs text-muted-foreground">{noticeTimeLabel(n.created_at, now, language)}</span>
                <Button variant="plain"
                  className={clsx("message-preview-card flex flex-col gap-1 rounded-lg border border-border p-3 text-left hover:bg-muted", !read(n) && "is-unread")}
                  onClick={() => setOpenId(n.id)}
                  data-notice-id={n.id}
                >
                  <span className="flex items-center gap-2 font-medium">
                    <span className="min-w-0 flex-1 truncate">{n.title}</span>
                    {!read(n) && <Badge>{t("未读")}</Badge>}
                  </span>
                  <span className="line-clamp-2 text-sm text-muted-foreground">{plainBody(n.body, language)}</span>
                  <span className="text-xs text-accent">{t("详情")}</span>
                </Button>
              </li>
            ))}
          </ul>
        )}
        <NoticeImagePreview picture={preview} onClose={() => setPreview(null)} />
      </DialogContent>
    </Dialog>
  );
}
