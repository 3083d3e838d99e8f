import { ChevronLeft, ChevronRight, Copy, Gift, Loader2, Plus } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { formatNumber } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { priceText } from "../model/commerce";
import { hasNextPage, type CommissionRecord } from "../model/invite";
import { useInvite, type InviteStore } from "../stores/invite";

// The invitations page: a hero that copies the invitation link, the commission figures, the
// codes, the commission records and the move of commission into the balance.
export function InvitePage({ store, shown = true }: { store: InviteStore; shown?: boolean }) {
  const { t, locale } = usePreferences();
  const { summary } = store;
  const money = (cents: number | undefined) => (summary && cents !== undefined ? priceText(cents, locale) : "—");

  return (
    <div className="invite-page mx-auto mt-4 flex w-full max-w-4xl flex-col gap-4" data-testid="invite-page">
      {/* The page stays mounted behind the others; its news waits until it is shown. */}
      {shown && store.error && (
        <Toast key={store.error.seq} kind="error">
          {t(store.error.text)}
        </Toast>
      )}
      {shown && store.info && <Toast key={store.info.seq}>{t(store.info.text)}</Toast>}

      <section className="invite-hero flex items-center justify-between gap-4 overflow-hidden rounded-xl border border-border bg-gradient-to-br from-accent/15 via-surface to-surface p-5">
        <div className="flex min-w-0 flex-col gap-2">
          <h1 className="text-lg font-semibold">{t("邀请好友")}</h1>
          <p className="text-sm text-muted-foreground">{t("分享你的专属邀请码")}</p>
          <div>
            <Button variant="primary" onClick={() => void store.copyLink()} disabled={store.loading || store.generating} data-testid="invite-now">
              {t("立即邀请")}
            </Button>
          </div>
        </div>
        <div aria-hidden="true" className="invite-picture hidden size-20 shrink-0 items-center justify-center rounded-full bg-accent/15 text-accent sm:flex">
          <Gift size={40} />
        </div>
      </section>

      {/* The columns follow the room the page has, not the window: the sidebar takes a fixed share. */}
      <section className="invite-figures grid grid-cols-[repeat(auto-fill,minmax(9.5rem,1fr))] gap-3" aria-label={t("佣金")}>
        <Card className="flex flex-col justify-between gap-2 p-4">
          <span className="text-xs text-muted-foreground">{t("当前佣金")}</span>
          <span className="text-xl font-semibold tabular-nums" data-testid="commission-available">
            {money(summary?.available)}
          </span>
          <Button size="sm" className="h-auto min-h-8 py-1 text-center whitespace-normal" onClick={store.openTransfer} disabled={!store.canTransfer} data-testid="open-transfer">
            {t("转入余额")}
          </Button>
        </Card>
        <Figure label={t("佣金比例")} value={summary ? `${formatNumber(summary.rate, locale)}%` : "—"} testId="commission-rate" />
        <Figure label={t("已邀请用户")} value={summary ? formatNumber(summary.invited, locale) : "—"} testId="invited-users" />
        <Figure label={t("确认中佣金")} value={money(summary?.pending)} testId="commission-pending" />
        <Figure label={t("累计佣金")} value={money(summary?.total)} testId="commission-total" />
      </section>

      <Card
        title={t("邀请链接")}
        action={
          <Button size="sm" variant="ghost" onClick={() => void store.generate()} disabled={store.generating} data-testid="generate-code">
            {store.generating ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <Plus size={14} aria-hidden="true" />}
            {t(store.generating ? "正在生成…" : "生成邀请码")}
          </Button>
        }
      >
        <ul className="flex flex-col px-2 pt-2 pb-3" data-testid="invite-codes">
          {(summary?.codes ?? []).map((code) => (
            <li key={code} className="invite-code flex flex-wrap items-center justify-between gap-2 rounded-lg px-3 py-2 hover:bg-muted">
              <code className="min-w-0 font-mono text-sm font-semibold break-all">{code}</code>
              <Button size="sm" variant="ghost" onClick={() => void store.copyLink(code)}>
                <Copy size={14} aria-hidden="true" />
                {t("复制邀请链接")}
              </Button>
            </li>
          ))}
          {summary && summary.codes.length === 0 && <li className="px-3 py-2 text-sm text-muted-foreground">{t("暂无邀请码，可点击生成。")}</li>}
        </ul>
      </Card>

      <Card
        title={t("佣金明细")}
        action={
          <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground tabular-nums" data-testid="commission-count">
            {t(`${store.total} 条`)}
          </span>
        }
      >
        <ul className="flex flex-col px-2 pt-2" data-testid="commission-records">
          {store.records.map((record) => (
            <RecordRow key={record.id} record={record} />
          ))}
          {store.loaded && store.records.length === 0 && <li className="px-3 py-2 text-sm text-muted-foreground">{t("暂无佣金记录")}</li>}
        </ul>
        <div className="flex flex-wrap items-center justify-between gap-2 px-5 py-3">
          <Button size="sm" onClick={() => store.loadPage(store.page - 1)} disabled={store.page <= 1 || store.loading}>
            <ChevronLeft size={14} aria-hidden="true" />
            {t("上一页")}
          </Button>
          <span className="text-xs text-muted-foreground tabular-nums" data-testid="commission-pager">
            {t(`第 ${store.page} 页 · 共 ${store.total} 条`)}
          </span>
          <Button size="sm" onClick={() => store.loadPage(store.page + 1)} disabled={!hasNextPage(store.page, store.total) || store.loading}>
            {t("下一页")}
            <ChevronRight size={14} aria-hidden="true" />
          </Button>
        </div>
      </Card>

      <TransferDialog store={store} />
    </div>
  );
}

function Figure({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <Card className="flex flex-col gap-2 p-4">
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className="text-lg font-semibold tabular-nums" data-testid={testId}>
        {value}
      </span>
    </Card>
  );
}

function RecordRow({ record }: { record: CommissionRecord }) {
  const { t, locale } = usePreferences();
  const date = record.createdAt === null ? "—" : new Date(record.createdAt * 1000).toLocaleDateString(locale);
  return (
    <li className="commission-record flex flex-wrap items-center justify-between gap-2 rounded-lg px-3 py-2">
      <div className="flex min-w-0 flex-col">
        <span className="truncate text-sm">
          {t("订单")} <span className="font-mono">{record.tradeNo || "—"}</span>
        </span>
        <span className="text-xs text-muted-foreground">{date}</span>
      </div>
      <span className="text-sm font-semibold text-success tabular-nums">{priceText(record.amount, locale)}</span>
    </li>
  );
}

function TransferDialog({ store }: { store: InviteStore }) {
  const { t, locale } = usePreferences();
  const { dialog } = store;
  return (
    <Dialog
      open={dialog.open}
      onOpenChange={(next) => !next && store.closeTransfer()}
      title={t("佣金转入余额")}
      description={
        <>
          {t("可用佣金")} <span className="font-semibold text-foreground tabular-nums">{priceText(store.summary?.available ?? 0, locale)}</span>
          {t("，转入后可用于购买套餐。")}
        </>
      }
      locked={dialog.sending}
    >
      <form
        className="flex flex-col gap-3"
        data-testid="transfer-dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void store.transfer();
        }}
      >
        <div className="flex items-center justify-between gap-2">
          <label htmlFor="commission-amount" className="text-xs font-medium text-muted-foreground">
            {t("转入金额（元）")}
          </label>
          <Button type="button" size="sm" variant="link" onClick={store.fillAll} disabled={dialog.sending}>
            {t("全部转入")}
          </Button>
        </div>
        <input
          id="commission-amount"
          inputMode="decimal"
          autoComplete="off"
          placeholder={t("请输入金额")}
          value={dialog.amount}
          disabled={dialog.sending}
          onChange={(event) => store.setAmount(event.target.value)}
          className="h-10 rounded-lg border border-border bg-surface px-3 text-base tabular-nums outline-none focus:outline-2 focus:outline-accent"
        />
        {dialog.error && (
          <p role="alert" className="text-sm text-danger" data-testid="transfer-error">
            {t(dialog.error)}
          </p>
        )}
        <DialogFooter>
          <Button type="button" onClick={store.closeTransfer} disabled={dialog.sending}>
            {t("取消")}
          </Button>
          <Button type="submit" variant="primary" disabled={dialog.sending || dialog.amount.trim() === ""} data-testid="confirm-transfer">
            {dialog.sending && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
            {t(dialog.sending ? "正在转入…" : "确认转入")}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}

// The page with its own state; the root keeps it mounted while someone is signed in.
export function InviteScreen({ shown }: { shown: boolean }) {
  return <InvitePage store={useInvite({ shown })} shown={shown} />;
}
