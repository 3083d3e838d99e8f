import { clsx } from "clsx";
import { Loader2 } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { formatNumber } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { useRecharge } from "../stores/recharge";
import { cents, feeText, limitCents, priceText, shownPresets } from "../model/commerce";
import { MethodIcon } from "./MethodIcon";
import { PaidDialog } from "./PaidDialog";

const STATUS_BADGES: Record<number, string> = { 0: "等待支付", 1: "处理中", 2: "已取消", 3: "已到账" };

export interface RechargeDialogProps {
  open: boolean;
  onClose: () => void;
  onPaid: () => void;
}

// Tops up the balance: amount and method, then the recharge order until it is credited.
export function RechargeDialog({ open, onClose, onPaid }: RechargeDialogProps) {
  const { t, locale } = usePreferences();
  const store = useRecharge({ open, onPaid });
  const { config, order } = store;

  if (open && store.paid) return <PaidDialog open recharge onClose={onClose} title="充值成功" />;

  const status = typeof order?.status === "number" ? order.status : null;
  const waiting = status === 0 || status === 1;
  const min = limitCents(config?.min_amount);
  const max = limitCents(config?.max_amount);
  const enabled = config?.enabled === true;
  const valid = store.entered !== null;
  const pay = (valid ? store.entered! : 0) + (valid ? store.fee : 0);
  // One row per part, so the line reads alike with or without an upper limit.
  const limits = config
    ? t(`最低 ${formatNumber(min / 100, locale)} 元`) + (max > 0 ? t(` · 最高 ${formatNumber(max / 100, locale)} 元`) : "")
    : t("正在加载充值配置…");

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => !next && onClose()}
      title={t("余额充值")}
      description={order ? t(status === 2 ? "订单已取消" : "支付成功后自动到账") : t("充值余额，用于购买套餐")}
      locked={store.busy}
      closeLabel={t("关闭")}
      className="w-[min(28rem,calc(100vw-2rem))]"
    >
      <div className="flex flex-col gap-4" data-testid="recharge-dialog">
        {store.error && (
          <div role="alert" className="rounded-lg bg-danger/10 px-3 py-2 text-sm text-danger" data-testid="recharge-error">
            {t(store.error)}
          </div>
        )}
        {!order ? (
          <>
            <div className="flex flex-col gap-1.5">
              <label htmlFor="recharge-amount" className="text-xs font-medium text-muted-foreground">
                {t("充值金额")}
              </label>
              <div className="flex h-11 items-center gap-2 rounded-lg border border-border bg-surface px-3 focus-within:outline-2 focus-within:outline-accent">
                <span className="text-lg text-muted-foreground" aria-hidden="true">
                  ¥
                </span>
                <input
                  id="recharge-amount"
                  inputMode="decimal"
                  placeholder="0.00"
                  autoComplete="off"
                  value={store.amount}
                  onChange={(event) => store.setAmount(event.target.value)}
                  className="min-w-0 flex-1 bg-transparent text-lg tabular-nums outline-none"
                />
              </div>
              <div className="flex flex-wrap gap-2">
                {shownPresets(config).map((yuan) => (
                  <Button
                    key={yuan}
                    size="sm"
                    variant="outline"
                    aria-pressed={store.entered === yuan * 100}
                    className={clsx(store.entered === yuan * 100 && "border-accent bg-accent/10")}
                    onClick={() => store.setAmount(String(yuan))}
                  >
                    {t(`${yuan} 元`)}
                  </Button>
                ))}
              </div>
              <p className="text-xs text-muted-foreground" data-testid="recharge-limits">
                {limits}
              </p>
            </div>
            <MethodList store={store} locale={locale} />
          </>
        ) : (
          <>
            <div className="flex items-center justify-between gap-2">
              <span className="text-sm font-medium">{t("余额充值")}</span>
              <span
                className={clsx("recharge-status rounded-full bg-accent/15 px-2 py-0.5 text-xs font-medium text-accent", `status-${String(status)}`)}
                data-testid="recharge-status"
              >
                {t(status !== null ? (STATUS_BADGES[status] ?? "订单详情") : "订单详情")}
              </span>
            </div>
            <MethodList store={store} locale={locale} />
            <div className="flex flex-col gap-1 border-t border-border pt-3 text-sm">
              <div className="flex justify-between gap-3">
                <span className="text-muted-foreground">{t(status === 0 ? "应付金额" : "订单金额")}</span>
                <span className="text-lg font-semibold tabular-nums">{priceText(cents(order.total_amount) + store.fee, locale)}</span>
              </div>
              <div className="flex justify-between gap-3">
                <span className="text-muted-foreground">{t("到账金额")}</span>
                <span className="tabular-nums" data-testid="recharge-credit">
                  {priceText(cents(order.total_amount), locale)}
                </span>
              </div>
              {store.fee > 0 && (
                <div className="flex justify-between gap-3">
                  <span className="text-muted-foreground">{t("手续费")}</span>
                  <span className="tabular-nums">{priceText(store.fee, locale)}</span>
                </div>
              )}
              <div className="flex justify-between gap-3">
                <span className="text-muted-foreground">{t("订单号")}</span>
                <span className="min-w-0 truncate font-mono text-xs leading-5">{order.trade_no}</span>
              </div>
            </div>
            {status === 0 && store.qr && (
              <div className="flex flex-col items-center gap-2">
                <img src={store.qr} width={220} alt={t("充值支付二维码")} data-testid="recharge-qr" />
                <p className="text-xs text-muted-foreground">{t("使用对应支付应用扫码")}</p>
              </div>
            )}
          </>
        )}
        <DialogFooter>
          {!order ? (
            <div className="flex w-full flex-wrap items-center justify-between gap-2">
              <div className="text-sm">
                <span className="text-muted-foreground">{t("实付金额")} </span>
                <span className="text-lg font-semibold tabular-nums" data-testid="recharge-pay">
                  {priceText(pay, locale)}
                </span>
                {valid && store.fee > 0 && (
                  <span className="ml-1 text-xs text-muted-foreground">
                    {t("含手续费")} {priceText(store.fee, locale)}
                  </span>
                )}
              </div>
              <Button
                variant="primary"
                disabled={store.busy || !enabled || !valid || store.methods.length === 0}
                onClick={() => void store.submit()}
                data-testid="recharge-submit"
              >
                {store.busy && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
                {store.busy ? t("正在打开支付…") : config && config.enabled === false ? t("充值未启用") : t("立即充值")}
              </Button>
            </div>
          ) : waiting ? (
            <div className="flex w-full flex-col gap-1 text-sm" data-testid="recharge-waiting">
              <span className="flex items-center gap-2 font-medium">
                <Loader2 className="size-4 animate-spin" aria-hidden="true" />
                {store.busy ? t("正在打开支付页面") : t("等待支付")}
              </span>
              <span className="text-xs text-muted-foreground">
                {t(
                  store.qr
                    ? "请扫码完成支付，到账后自动更新"
                    : store.failed
                      ? "支付页面打开失败，请关闭此弹窗后在我的订单中重试"
                      : "请在支付页面完成付款，到账后自动更新",
                )}
              </span>
            </div>
          ) : (
            <Button variant="outline" onClick={onClose}>
              {t("关闭")}
            </Button>
          )}
        </DialogFooter>
      </div>
    </Dialog>
  );
}

function MethodList({ store, locale }: { store: ReturnType<typeof useRecharge>; locale: string }) {
  const { t } = usePreferences();
  const fixed = !!store.order && typeof store.order.payment_id === "number";
  return (
    <div className="flex flex-col gap-1.5">
      <div className="text-xs font-medium text-muted-foreground">{t("支付方式")}</div>
      {store.loaded && store.methods.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t("暂无可用支付方式")}</p>
      ) : (
        <div role="radiogroup" aria-label={t("支付方式")} className="flex flex-col gap-2">
          {store.methods.map((method) => {
            const chosen = fixed || store.selected === method.id;
            return (
              <Button variant="plain"
                key={method.id}
                role="radio"
                aria-checked={chosen}
                disabled={store.busy || fixed}
                onClick={() => store.selectMethod(method.id)}
                className={clsx(
                  "flex items-center gap-3 rounded-lg border px-3 py-2 text-left text-sm",
                  chosen ? "border-accent bg-accent/10" : "border-border hover:bg-muted",
                )}
              >
                <MethodIcon name={method.name} />
                <span className="min-w-0 flex-1 truncate">{method.name}</span>
                <span className="text-xs text-muted-foreground">{t(feeText(method, locale) || "免手续费")}</span>
              </Button>
            );
          })}
        </div>
      )}
    </div>
  );
}
