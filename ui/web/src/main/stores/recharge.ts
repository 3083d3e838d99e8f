// The balance recharge: its configuration and payment methods, the amount, the recharge order
// and its payment, and the watch that follows the order until the operator credits it.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { usePreferences } from "../../preferences/PreferencesProvider";
import {
  acceptMethods,
  acceptRechargeConfig,
  amountCents,
  cents,
  handlingFee,
  rechargeAmount,
  supportedMethods,
  type Order,
  type PaymentMethod,
  type RechargeConfig,
} from "../model/commerce";
import { accountRequest } from "./account/request";
import { closePaymentWindow, openPaymentWindow, qrPicture } from "./paymentWindow";
import { visibleInterval } from "./visibility";

export const RECHARGE_WATCH_MS = 5_000;
export const CHOOSE_METHOD = "请选择支付方式";
export const CHANGE_METHOD = "请更换支付方式";

function failure(error: unknown): string {
  return error instanceof Error ? error.message : failureText(error);
}

export function useRecharge({ open, onPaid }: { open: boolean; onPaid: () => void }) {
  const [config, setConfig] = useState<RechargeConfig | null>(null);
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const [amount, setAmount] = useState("");
  const [order, setOrder] = useState<Order | null>(null);
  const [qr, setQr] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [failed, setFailed] = useState(false);
  const [paid, setPaid] = useState(false);
  const session = useRef(0);
  const windowLabel = useRef("");
  // The payment window's title reaches the title bar as given, so it is given in the window's language.
  const { t } = usePreferences();
  const latest = useRef({ onPaid, order, t });
  latest.current = { onPaid, order, t };

  // Every opening starts afresh; answers for an earlier opening are dropped.
  useEffect(() => {
    if (!open) {
      session.current += 1;
      return;
    }
    const current = ++session.current;
    setConfig(null);
    setMethods([]);
    setLoaded(false);
    setSelected(null);
    setAmount("");
    setOrder(null);
    setQr("");
    setBusy(false);
    setError("");
    setFailed(false);
    setPaid(false);
    void (async () => {
      try {
        const [configAnswer, methodsAnswer] = await Promise.all([accountRequest("recharge-config"), accountRequest("payments")]);
        if (current !== session.current) return;
        const accepted = acceptRechargeConfig(configAnswer);
        const offered = supportedMethods(acceptMethods(methodsAnswer), accepted);
        setConfig(accepted);
        setMethods(offered);
        setSelected(offered[0]?.id ?? null);
      } catch (reason) {
        if (current === session.current) setError(failure(reason));
      } finally {
        if (current === session.current) setLoaded(true);
      }
    })();
  }, [open]);

  const reloadOrder = useCallback(async (tradeNo: string): Promise<Order | null> => {
    const current = session.current;
    const answer = await accountRequest<Order>("recharge-detail", { trade_no: tradeNo });
    if (current !== session.current || !answer || answer.trade_no !== tradeNo) return null;
    setOrder(answer);
    return answer;
  }, []);

  const submit = useCallback(async () => {
    if (busy) return;
    const current = session.current;
    setBusy(true);
    setError("");
    setFailed(false);
    // The order as this step knows it: renders may not have happened between its awaits.
    let shown = latest.current.order;
    try {
      if (!shown) {
        const cents = rechargeAmount(amount, config);
        const tradeNo = String(await accountRequest<string>("recharge-create", { amount: cents }));
        if (current !== session.current) return;
        shown = { trade_no: tradeNo, status: 0, total_amount: cents };
        setOrder(shown);
        shown = (await reloadOrder(tradeNo).catch(() => null)) ?? shown;
      }
      const method = typeof shown.payment_id === "number" ? shown.payment_id : selected;
      if (method === null) throw new Error(CHOOSE_METHOD);
      const answer = await accountRequest<{ type: unknown; data: unknown }>("recharge-checkout", { trade_no: shown.trade_no, method });
      if (current !== session.current) return;
      await reloadOrder(shown.trade_no).catch(() => undefined);
      if (answer?.type === 0) {
        setQr(await qrPicture(answer.data));
      } else if (answer?.type === 1) {
        closePaymentWindow(windowLabel.current);
        windowLabel.current = await openPaymentWindow({ prefix: "recharge-", title: latest.current.t("余额充值"), address: answer.data });
      } else {
        throw new Error(CHANGE_METHOD);
      }
    } catch (reason) {
      if (current !== session.current) return;
      setError(failure(reason));
      if (shown) setFailed(true);
    } finally {
      if (current === session.current) setBusy(false);
    }
  }, [busy, amount, config, selected, reloadOrder]);

  // Credited: the success view, once.
  const status = order?.status;
  const tradeNo = order?.trade_no ?? "";
  useEffect(() => {
    if (status !== 3 || paid) return;
    setPaid(true);
    setQr("");
    closePaymentWindow(windowLabel.current);
    windowLabel.current = "";
    latest.current.onPaid();
  }, [status, paid]);

  // Follows the order while it waits or is processed: on a timer and whenever the window
  // comes back to the front (the user returning from the payment page).
  useEffect(() => {
    if (!open || !tradeNo || (status !== 0 && status !== 1)) return;
    const check = () => void reloadOrder(tradeNo).catch(() => undefined);
    const stop = visibleInterval(check, RECHARGE_WATCH_MS);
    window.addEventListener("focus", check);
    return () => {
      stop();
      window.removeEventListener("focus", check);
    };
  }, [open, tradeNo, status, reloadOrder]);

  const selectMethod = useCallback((id: number) => {
    setSelected(id);
    setQr("");
  }, []);

  const entered = amountCents(amount);
  const method = methods.find((m) => m.id === (typeof order?.payment_id === "number" ? order.payment_id : selected)) ?? null;
  const fee =
    order && typeof order.payment_id === "number"
      ? cents(order.handling_amount)
      : handlingFee(order ? cents(order.total_amount) : (entered ?? 0), method);

  return {
    config,
    methods: order && typeof order.payment_id === "number" ? methods.filter((m) => m.id === order.payment_id) : methods,
    loaded,
    selected,
    selectMethod,
    amount,
    setAmount,
    entered,
    fee,
    order,
    qr,
    busy,
    error,
    failed,
    paid,
    submit,
  };
}

export type RechargeStore = ReturnType<typeof useRecharge>;
