import { clsx } from "clsx";
import { Loader2, Package, ReceiptText, Wallet } from "lucide-react";
import { useMemo, useState } from "react";
import { dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { Field } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { RichText } from "../richtext/RichText";
import { htmlToMarkdown } from "../richtext/htmlToMarkdown";
import { usePlans, type PlansStore } from "../stores/plans";
import {
  canBuy,
  cents,
  feeText,
  handlingFee,
  isRecharge,
  offeredPeriods,
  periodLabel,
  periodPrice,
  periodShort,
  PLAN_FILTERS,
  priceText,
  shownPeriod,
  statusLabel,
  timeText,
  type Order,
  type Plan,
} from "../model/commerce";
import { MethodIcon } from "./MethodIcon";
import { PaidDialog } from "./PaidDialog";
import { RechargeDialog } from "./RechargeDialog";

export interface PlansScreenProps {
  view: "plans" | "orders";
  onViewChange: (view: "plans" | "orders") => void;
  onPaid: () => void;
}

// The plans and the user's orders: one screen in two views, with the purchase, the order detail
// and its payment as dialogs.
export function PlansScreen(props: PlansScreenProps) {
  const store = usePlans(props);
  const { t } = usePreferences();
  const [recharging, setRecharging] = useState(false);
  return (
    <div className="mx-auto mt-4 flex w-full max-w-4xl flex-col gap-4" data-testid={props.view === "plans" ? "plans-view" : "orders-view"}>
      {store.error && <Toast kind="error" key={store.error.id}>{t(store.error.text)}</Toast>}
      {store.info && <Toast key={store.info.id}>{t(store.info.text)}</Toast>}
      {props.view === "plans" ? (
        <PlanList store={store} onOrders={() => store.showOrders()} />
      ) : (
        <>
          <div className="flex justify-end">
            <Button variant="outline" onClick={() => setRecharging(true)} data-testid="orders-recharge">
              <Wallet size={16} aria-hidden="true" />
              {t("余额充值")}
            </Button>
          </div>
          <OrderList store={store} onPlans={() => props.onViewChange("plans")} />
        </>
      )}
      <PurchaseDialog store={store} />
      <DetailDialog store={store} />
      <CancelDialog store={store} />
      <SuccessDialog store={store} />
      {/* The wallet of the orders page, where the toolbar's is not: a recharge is an order too. */}
      <RechargeDialog
        open={recharging}
        onClose={() => {
          setRecharging(false);
          void store.reloadOrders(true);
        }}
        onPaid={() => dispatchPageEvent(PAGE_EVENTS.accountRefresh)}
      />
    </div>
  );
}

function PlanList({ store, onOrders }: { store: PlansStore; onOrders: () => void }) {
  const { t, locale } = usePreferences();
  const index = PLAN_FILTERS.findIndex(([key]) => key === store.filter);
  const shown = store.plans.flatMap((plan) => {
    const period = shownPeriod(plan, store.filter);
    return period ? [{ plan, period }] : [];
  });
  return (
    <>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div
          role="radiogroup"
          aria-label={t("套餐")}
          className="plan-filters relative flex rounded-lg bg-muted p-1"
          style={{ "--filter-index": index } as React.CSSProperties}
        >
          <span
            aria-hidden="true"
            className="absolute inset-y-1 left-1 w-[calc((100%-0.5rem)/3)] rounded-md bg-surface shadow-sm transition-transform"
            style={{ transform: "translateX(calc(var(--filter-index) * 100%))" }}
          />
          {PLAN_FILTERS.map(([key, label]) => (
            <Button variant="plain"
              key={key}
              role="radio"
              aria-checked={store.filter === key}
              onClick={() => store.setFilter(key)}
              className={clsx(
                "relative z-10 min-w-24 flex-1 rounded-md px-3 py-1 text-sm whitespace-nowrap",
                store.filter === key ? "font-medium text-foreground" : "text-muted-foreground",
              )}
            >
              {t(label)}
            </Button>
          ))}
        </div>
        <Button variant="outline" onClick={onOrders} data-testid="open-orders">
          <ReceiptText size={16} aria-hidden="true" />
          {t("我的订单")}
        </Button>
      </div>
      <div className="grid gap-4 min-[760px]:grid-cols-2 min-[1100px]:grid-cols-3">
        {shown.map(({ plan, period }) => (
          <PlanCard key={plan.id} plan={plan} period={period} onBuy={() => store.startPurchase(plan)} locale={locale} />
        ))}
      </div>
    </>
  );
}

function PlanCard({ plan, period, onBuy, locale }: { plan: Plan; period: string; onBuy: () => void; locale: string }) {
  const { t } = usePreferences();
  const description = useMemo(() => (typeof plan.content === "string" ? htmlToMarkdown(plan.content) : ""), [plan.content]);
  return (
    <Card className="plan-card flex flex-col gap-3 p-5" data-plan-id={plan.id}>
      <div className="flex items-center gap-2">
        <Package className="size-5 shrink-0 text-accent" aria-hidden="true" />
        <h3 className="min-w-0 truncate text-base font-semibold">{plan.name}</h3>
      </div>
      <div className="text-2xl font-semibold tabular-nums" data-testid="plan-price">
        {priceText(periodPrice(plan, period), locale)}
        <span className="text-sm font-normal text-muted-foreground">
          {" /"}
          {t(periodShort(period))}
        </span>
      </div>
      {description && <RichText value={description} className="plan-description knowledge-markdown min-h-0 flex-1 text-sm" />}
      <Button variant="primary" className="mt-auto" disabled={!canBuy(plan)} onClick={onBuy}>
        {t("选择套餐")}
      </Button>
    </Card>
  );
}

function PurchaseDialog({ store }: { store: PlansStore }) {
  const { t, locale } = usePreferences();
  const purchase = store.purchase;
  const plan = purchase?.plan;
  const periods = plan ? offeredPeriods(plan) : [];
  const price = plan && purchase ? (periodPrice(plan, purchase.period) ?? 0) : 0;
  const discount = purchase?.applied?.discount ?? 0;
  const working = !!purchase && (purchase.checking || purchase.creating);
  return (
    <Dialog
      open={!!purchase}
      onOpenChange={(open) => !open && store.closePurchase()}
      title={t("购买套餐")}
      description={t("确认套餐信息，创建订单。")}
      locked={purchase?.creating}
    >
      {purchase && plan && (
        <div className="flex flex-col gap-4" data-testid="purchase-dialog">
          <div className="rounded-lg bg-muted px-3 py-2 text-sm">
            <div className="text-xs text-muted-foreground">{t("当前套餐")}</div>
            <div className="font-medium">
              {plan.name} · {t(periodLabel(purchase.period))}
            </div>
          </div>
          <div role="group" aria-label={t("购买周期")} className="flex flex-col gap-1.5">
            <div className="text-xs font-medium text-muted-foreground">{t("购买周期")}</div>
            <div className={clsx("grid grid-cols-2 gap-2", periods.length === 1 && "single-period grid-cols-1")}>
              {periods.map((key) => (
                <Button variant="plain"
                  key={key}
                  aria-pressed={purchase.period === key}
                  disabled={working}
                  onClick={() => store.changePurchase({ period: key })}
                  className={clsx(
                    "flex flex-col items-start rounded-lg border px-3 py-2 text-left text-sm",
                    purchase.period === key ? "border-accent bg-accent/10" : "border-border hover:bg-muted",
                  )}
                >
                  <span className="font-medium">{t(periodLabel(key))}</span>
                  <span className="text-xs text-muted-foreground tabular-nums">{priceText(periodPrice(plan, key), locale)}</span>
                </Button>
              ))}
            </div>
          </div>
          <Field label={t("优惠码（可选）")} htmlFor="purchase-coupon">
            <div className="flex gap-2">
              <Input
                id="purchase-coupon"
                maxLength={100}
                placeholder={t("请输入优惠码")}
                value={purchase.code}
                onChange={(event) => store.changePurchase({ code: event.target.value })}
              />
              <Button
                variant="outline"
                className="shrink-0 whitespace-nowrap"
                disabled={purchase.checking || purchase.creating || purchase.code.trim() === ""}
                onClick={() => void store.applyCoupon()}
                data-testid="apply-coupon"
              >
                {purchase.checking ? t("验证中…") : t("应用")}
              </Button>
            </div>
          </Field>
          {purchase.applied && (
            <p className="text-sm text-success" data-testid="coupon-applied">
              {t("已应用，优惠")} {priceText(discount, locale)}
            </p>
          )}
          <div className="flex flex-col gap-1 border-t border-border pt-3">
            <div className="flex items-baseline justify-between gap-2 text-sm">
              <span className="text-muted-foreground">{t("套餐金额")}</span>
              <span className="tabular-nums" data-testid="purchase-total">
                {purchase.applied && <s className="mr-2 text-muted-foreground">{priceText(price, locale)}</s>}
                <span className="text-lg font-semibold">{priceText(Math.max(0, price - discount), locale)}</span>
                {" /"}
                {t(periodShort(purchase.period))}
              </span>
            </div>
            <p className="text-xs text-muted-foreground">{t("优惠与余额抵扣以创建后的订单金额为准。")}</p>
          </div>
          {purchase.error && (
            <div role="alert" className="flex items-center justify-between gap-2 rounded-lg bg-danger/10 px-3 py-2 text-sm text-danger">
              <span>{t(purchase.error)}</span>
              {purchase.showOrders && (
                <Button size="sm" variant="outline" onClick={store.showOrders}>
                  {t("查看")}
                </Button>
              )}
            </div>
          )}
          <DialogFooter>
            <Button variant="outline" disabled={purchase.creating} onClick={store.closePurchase}>
              {t("取消")}
            </Button>
            <Button variant="primary" disabled={working} onClick={() => void store.createOrder()} data-testid="create-order">
              {purchase.creating && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
              {t("确认并创建订单")}
            </Button>
          </DialogFooter>
        </div>
      )}
    </Dialog>
  );
}

function StatusPill({ status }: { status: unknown }) {
  const { t } = usePreferences();
  const tone =
    status === 3 ? "bg-success/15 text-success" : status === 0 || status === 1 ? "bg-accent/15 text-accent" : "bg-muted text-muted-foreground";
  return (
    <span className={clsx("order-status rounded-full px-2 py-0.5 text-xs font-medium whitespace-nowrap", `order-status-${String(status)}`, tone)}>
      {t(statusLabel(status))}
    </span>
  );
}

function orderTitle(order: Order): string {
  if (isRecharge(order)) return "余额充值";
  const name = order.plan?.name;
  return typeof name === "string" && name ? name : "套餐订单";
}

function OrderList({ store, onPlans }: { store: PlansStore; onPlans: () => void }) {
  const { t, locale } = usePreferences();
  if (store.orders.length === 0) {
    const [title, text] =
      store.ordersState === "loading"
        ? ["正在加载订单", "请稍候，正在获取你的订单记录。"]
        : store.ordersState === "failed"
          ? ["订单加载失败", "暂时无法获取订单，请重试。"]
          : ["暂无订单", "购买套餐后，订单记录会显示在这里。"];
    return (
      <Card className="flex flex-col items-center gap-2 p-8 text-center" data-testid="orders-empty">
        <div className="text-base font-semibold">{t(title)}</div>
        <p className="text-sm text-muted-foreground">{t(text)}</p>
        {store.ordersState === "failed" && (
          <Button variant="outline" onClick={() => void store.reloadOrders()}>
            {t("重新加载")}
          </Button>
        )}
        {store.ordersState === "ready" && (
          <Button variant="primary" onClick={onPlans}>
            {t("查看套餐")}
          </Button>
        )}
      </Card>
    );
  }
  return (
    <ul className="flex flex-col gap-3" aria-label={t("我的订单")}>
      {store.orders.map((order) => (
        <li key={order.trade_no} className="order-row rounded-xl border border-border bg-surface p-4" data-trade-no={order.trade_no}>
          <div className="flex flex-wrap items-center justify-between gap-2">
            <div className="min-w-0 font-medium">{t(orderTitle(order))}</div>
            <StatusPill status={order.status} />
          </div>
          <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
            <dt className="text-muted-foreground">{t("订单号")}</dt>
            <dd className="min-w-0 truncate font-mono text-xs leading-5">{order.trade_no}</dd>
            <dt className="text-muted-foreground">{t("创建时间")}</dt>
            <dd>{t(timeText(order.created_at, locale))}</dd>
          </dl>
          <div className="mt-3 flex flex-wrap items-center justify-between gap-2">
            <span className="text-lg font-semibold tabular-nums">{priceText(cents(order.total_amount), locale)}</span>
            <div className="flex flex-wrap gap-2">
              {order.status === 0 ? (
                <>
                  <Button size="sm" variant="outline" disabled={store.busy} onClick={() => store.askCancel(order, false)}>
                    {t("取消订单")}
                  </Button>
                  <Button size="sm" variant="primary" disabled={store.busy} onClick={() => store.openDetail(order.trade_no)}>
                    {t("立即付款")}
                  </Button>
                </>
              ) : (
                <Button size="sm" variant="outline" disabled={store.busy} onClick={() => store.openDetail(order.trade_no)}>
                  {t("查看订单")}
                </Button>
              )}
            </div>
          </div>
        </li>
      ))}
    </ul>
  );
}

function AmountRow({ label, value, minus, strong }: { label: string; value: number; minus?: boolean; strong?: boolean }) {
  const { t, locale } = usePreferences();
  return (
    <div className="flex items-baseline justify-between gap-3 text-sm">
      <span className="text-muted-foreground">{t(label)}</span>
      <span className={clsx("tabular-nums", strong && "text-lg font-semibold")}>
        {minus ? "−" : ""}
        {priceText(value, locale)}
      </span>
    </div>
  );
}

function DetailDialog({ store }: { store: PlansStore }) {
  const { t, locale } = usePreferences();
  const detail = store.detail;
  const order = detail?.order ?? null;
  const unpaid = order?.status === 0;
  const method = detail?.methods.find((m) => m.id === detail.selected) ?? null;
  const total = cents(order?.total_amount);
  const fee = unpaid && method ? handlingFee(total, method) : cents(order?.handling_amount);
  const recharge = isRecharge(order);
  const planName = typeof order?.plan?.name === "string" && order.plan.name ? order.plan.name : "套餐";
  const period = typeof order?.period === "string" ? periodLabel(order.period) : "";
  return (
    <Dialog
      open={!!detail}
      onOpenChange={(open) => !open && store.closeDetail()}
      title={t("订单详情")}
      closeLabel={t("关闭")}
      className="w-[min(30rem,calc(100vw-2rem))]"
    >
      {detail && (
        <div className="flex flex-col gap-3" data-testid="order-detail">
          {store.detailError && (
            <div role="alert" className="rounded-lg bg-danger/10 px-3 py-2 text-sm text-danger">
              {t(store.detailError)}
            </div>
          )}
          {!order ? (
            <div className="flex items-center gap-2 text-sm text-muted-foreground">
              <Loader2 className="size-4 animate-spin" aria-hidden="true" />
              {t("正在加载订单")}
            </div>
          ) : (
            <>
              <div className="flex items-center justify-between gap-2">
                <span className="font-medium" data-testid="detail-plan">
                  {recharge ? t("余额充值") : `${t(planName)} - ${t(period)}`}
                </span>
                <StatusPill status={order.status} />
              </div>
              <div className="flex justify-between gap-3 text-sm">
                <span className="text-muted-foreground">{t("订单号")}</span>
                <span className="min-w-0 truncate font-mono text-xs leading-5" data-testid="detail-trade-no">
                  {detail.tradeNo}
                </span>
              </div>
              <div className="flex flex-col gap-1 border-t border-border pt-3">
                <AmountRow label="应付金额" value={total + fee} strong />
                <AmountRow label="订单金额" value={total} />
                {cents(order.discount_amount) > 0 && <AmountRow label="优惠折扣" value={cents(order.discount_amount)} minus />}
                {cents(order.surplus_amount) > 0 && <AmountRow label="旧订阅折抵" value={cents(order.surplus_amount)} minus />}
                {cents(order.balance_amount) > 0 && <AmountRow label="余额抵扣" value={cents(order.balance_amount)} minus />}
                {fee > 0 && <AmountRow label={unpaid ? "预计支付手续费" : "支付手续费"} value={fee} />}
                {cents(order.refund_amount) > 0 && <AmountRow label="折抵退回余额" value={cents(order.refund_amount)} />}
              </div>
              {unpaid && (
                <>
                  <p className="text-xs text-muted-foreground">{t("订单金额已扣除优惠与折抵；支付手续费按所选方式计算，最终以支付页面为准。")}</p>
                  <div className="text-xs font-medium text-muted-foreground">{t("支付方式")}</div>
                  {detail.methods.length === 0 ? (
                    <p className="text-sm">{t("余额抵扣 / 零元订单")}</p>
                  ) : (
                    <div role="radiogroup" aria-label={t("支付方式")} className="flex flex-col gap-2">
                      {detail.methods.map((m) => {
                        const fees = feeText(m, locale);
                        return (
                          <Button variant="plain"
                            key={m.id}
                            role="radio"
                            aria-checked={detail.selected === m.id}
                            disabled={store.busy}
                            onClick={() => store.selectMethod(m.id)}
                            className={clsx(
                              "flex items-center gap-3 rounded-lg border px-3 py-2 text-left text-sm",
                              detail.selected === m.id ? "border-accent bg-accent/10" : "border-border hover:bg-muted",
                            )}
                          >
                            <MethodIcon name={m.name} />
                            <span className="min-w-0 flex-1 truncate">{m.name}</span>
                            {fees && <span className="text-xs text-muted-foreground">{t(fees)}</span>}
                          </Button>
                        );
                      })}
                    </div>
                  )}
                  {detail.checkout?.qr && (
                    <div className="flex flex-col items-center gap-2">
                      <img src={detail.checkout.qr} width={220} alt={t("支付二维码")} data-testid="payment-qr" />
                      <p className="text-center text-xs text-muted-foreground">{t("请使用对应支付应用扫码，付款结果以订单状态为准。")}</p>
                    </div>
                  )}
                  <DialogFooter>
                    <Button variant="outline" disabled={store.busy} onClick={() => store.askCancel(order, true)}>
                      {t("取消订单")}
                    </Button>
                    <Button variant="primary" disabled={store.busy} onClick={() => void store.pay()} data-testid="pay-order">
                      {store.busy && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
                      {t("继续支付")}
                    </Button>
                  </DialogFooter>
                </>
              )}
            </>
          )}
        </div>
      )}
    </Dialog>
  );
}

function CancelDialog({ store }: { store: PlansStore }) {
  const { t } = usePreferences();
  return (
    <Dialog open={!!store.cancelAsk} onOpenChange={(open) => !open && store.dismissCancel()} title={t("取消订单")} description={t("取消这个待支付订单？")}>
      <DialogFooter>
        <Button variant="outline" onClick={store.dismissCancel}>
          {t("取消")}
        </Button>
        <Button variant="primary" onClick={() => void store.confirmCancel()} data-testid="confirm-cancel">
          {t("确定")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function SuccessDialog({ store }: { store: PlansStore }) {
  return <PaidDialog open={!!store.success} recharge={!!store.success?.recharge} onClose={store.closeSuccess} title="支付成功" />;
}
