// The plans and orders screen's state: the plan list (cached per operator and application), the
// purchase with its coupon, the orders list, and one open order with its payment and the watch
// that follows it until the operator reports it complete.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { APPLICATION_ID } from "../model/accountRules";
import {
  acceptMethods,
  acceptPlans,
  acceptRechargeConfig,
  actionFamily,
  couponDiscount,
  creationError,
  isRecharge,
  periodPrice,
  shownPeriod,
  supportedMethods,
  type Order,
  type PaymentMethod,
  type Plan,
  type PlanFilter,
} from "../model/commerce";
import { accountRequest } from "./account/request";
import { ORDERS, PLANS } from "./navigation";
import { useToldNotice } from "./notice";
import { usePageRefresh } from "./pageRefresh";
import { closePaymentWindow, openPaymentWindow, qrPicture } from "./paymentWindow";
import { visibleInterval } from "./visibility";

export const PLANS_FORMAT_ERROR = "套餐数据格式错误";
export const PLAN_CACHE_LIMIT = 1_000_000;
export const ORDERS_SHOWN = 100;
export const WATCH_INTERVAL_MS = 5_000;
export const WATCH_LIMIT = 120;
export const COUPON_NOT_APPLIED = "请先点击应用验证优惠码";
export const SUBMITTED = "已提交，请等待开通";

export function planCacheKey(): string {
  return `${STORAGE_KEYS.plansStem}${__CORVANE_DEFAULT_API_ORIGIN__}.${APPLICATION_ID}.v1`;
}

export function readPlanCache(): Plan[] {
  const text = readItem("local", planCacheKey());
  if (text === null || text.length > PLAN_CACHE_LIMIT) return [];
  try {
    return acceptPlans(JSON.parse(text));
  } catch {
    return [];
  }
}

let planLoad: Promise<Plan[]> | null = null;

// One plans request at a time, shared by every caller while it runs.
export function loadPlans(): Promise<Plan[]> {
  planLoad ??= (async () => {
    try {
      const answer = await accountRequest<unknown>("plans", { fresh: true });
      if (!Array.isArray(answer)) throw new Error(PLANS_FORMAT_ERROR);
      writeItem("local", planCacheKey(), JSON.stringify(answer));
      return acceptPlans(answer);
    } finally {
      planLoad = null;
    }
  })();
  return planLoad;
}

export interface Purchase {
  plan: Plan;
  period: string;
  code: string;
  applied: { code: string; discount: number } | null;
  checking: boolean;
  creating: boolean;
  error: string;
  showOrders: boolean;
  info: string;
}

export interface Checkout {
  qr: string;
}

export interface DetailState {
  tradeNo: string;
  order: Order | null;
  methods: PaymentMethod[];
  selected: number | null;
  checkout: Checkout | null;
}

export type OrdersState = "loading" | "failed" | "ready";

// Loads the payment methods an unpaid order may be paid with.
async function methodsFor(order: Order): Promise<PaymentMethod[]> {
  if (!isRecharge(order)) return acceptMethods(await accountRequest("payments"));
  const [methods, config] = await Promise.all([accountRequest("payments"), accountRequest("recharge-config")]);
  const offered = supportedMethods(acceptMethods(methods), acceptRechargeConfig(config));
  return typeof order.payment_id === "number" ? offered.filter((method) => method.id === order.payment_id) : offered;
}

function selectedMethod(order: Order, methods: PaymentMethod[]): number | null {
  if (typeof order.payment_id === "number") return order.payment_id;
  return methods[0]?.id ?? null;
}

function failure(error: unknown): string {
  return error instanceof Error ? error.message : failureText(error);
}

export interface PlansHooks {
  view: "plans" | "orders";
  onViewChange: (view: "plans" | "orders") => void;
  onPaid: () => void;
}

export function usePlans({ view, onViewChange, onPaid }: PlansHooks) {
  const [plans, setPlans] = useState<Plan[]>(readPlanCache);
  const [filter, setFilter] = useState<PlanFilter>("all");
  const [orders, setOrders] = useState<Order[]>([]);
  const [ordersState, setOrdersState] = useState<OrdersState>("loading");
  const [busy, setBusy] = useState(false);
  // Page-level news as events: a load or cancel that fails again tells its text again.
  const [error, setError] = useToldNotice("error");
  const [info, setInfo] = useToldNotice("success");
  const [purchase, setPurchase] = useState<Purchase | null>(null);
  const [detail, setDetail] = useState<DetailState | null>(null);
  const [detailError, setDetailError] = useState("");
  const [success, setSuccess] = useState<{ recharge: boolean } | null>(null);
  const [cancelAsk, setCancelAsk] = useState<{ order: Order; fromDetail: boolean } | null>(null);

  // The payment window's title reaches the title bar as given, so it is given in the window's language.
  const { t } = usePreferences();
  const latest = useRef({ orders, detail, onPaid, t });
  latest.current = { orders, detail, onPaid, t };
  const detailRequest = useRef(0);
  const couponRequest = useRef(0);
  const windows = useRef(new Map<string, string[]>());

  const reloadPlans = useCallback(async () => {
    try {
      setPlans(await loadPlans());
    } catch (reason) {
      setError(failure(reason));
    }
  }, []);

  const reloadOrders = useCallback(async (quiet = false) => {
    if (!quiet) setOrdersState((was) => (was === "ready" ? was : "loading"));
    try {
      const answer = await accountRequest<unknown>("orders");
      setOrders(Array.isArray(answer) ? (answer as Order[]).slice(0, ORDERS_SHOWN) : []);
      setOrdersState("ready");
    } catch (reason) {
      setOrdersState((was) => (was === "ready" ? was : "failed"));
      if (!quiet) setError(failure(reason));
    }
  }, []);

  // The latest request for an order's detail wins; a closed or replaced detail drops answers.
  const loadDetail = useCallback(async (tradeNo: string) => {
    const request = ++detailRequest.current;
    const listed = latest.current.orders.find((order) => order.trade_no === tradeNo);
    const family = isRecharge(listed) ? "recharge" : "order";
    try {
      const order = (await accountRequest<Order>(`${family}-detail`, { trade_no: tradeNo })) ?? null;
      if (request !== detailRequest.current || !order) return;
      setDetail((was) => (was && was.tradeNo === tradeNo ? { ...was, order } : was));
      if (order.status === 0) {
        const methods = await methodsFor(order);
        if (request !== detailRequest.current) return;
        setDetail((was) =>
          was && was.tradeNo === tradeNo
            ? { ...was, methods, selected: methods.some((m) => m.id === was.selected) ? was.selected : selectedMethod(order, methods) }
            : was,
        );
      }
    } catch (reason) {
      if (request === detailRequest.current) setDetailError(failure(reason));
    }
  }, []);

  const openDetail = useCallback(
    (tradeNo: string) => {
      setDetailError("");
      setDetail({ tradeNo, order: latest.current.orders.find((o) => o.trade_no === tradeNo) ?? null, methods: [], selected: null, checkout: null });
      void loadDetail(tradeNo);
    },
    [loadDetail],
  );

  const closeDetail = useCallback(() => {
    detailRequest.current += 1;
    setDetail(null);
    setDetailError("");
    void reloadOrders(true);
  }, [reloadOrders]);

  // The view follows the page: the plans view loads plans, the orders view the orders.
  useEffect(() => {
    if (view === "plans") void reloadPlans();
    else void reloadOrders();
  }, [view, reloadPlans, reloadOrders]);

  usePageRefresh(view === "plans" ? [PLANS] : [ORDERS], () => {
    if (view === "plans") return reloadPlans();
    const open = latest.current.detail;
    return open ? loadDetail(open.tradeNo) : reloadOrders();
  });

  // Purchase dialog.
  const startPurchase = useCallback(
    (plan: Plan) => {
      const period = shownPeriod(plan, filter);
      if (!period) return;
      setPurchase({ plan, period, code: "", applied: null, checking: false, creating: false, error: "", showOrders: false, info: "" });
    },
    [filter],
  );

  const changePurchase = useCallback((change: Partial<Pick<Purchase, "period" | "code">>) => {
    couponRequest.current += 1;
    setPurchase((was) => (was ? { ...was, ...change, applied: null, checking: false, error: "", showOrders: false, info: "" } : was));
  }, []);

  const applyCoupon = useCallback(async () => {
    const current = purchase;
    if (!current || current.code.trim() === "") return;
    const code = current.code.trim();
    const request = ++couponRequest.current;
    setPurchase((was) => (was ? { ...was, checking: true, error: "", showOrders: false, info: "" } : was));
    try {
      const answer = await accountRequest<{ type: unknown; value: unknown }>("coupon", {
        plan_id: current.plan.id,
        period: current.period,
        code,
      });
      const discount = couponDiscount(answer ?? { type: null, value: null }, periodPrice(current.plan, current.period) ?? 0);
      if (request !== couponRequest.current) return;
      setPurchase((was) => (was ? { ...was, checking: false, applied: { code, discount } } : was));
    } catch (reason) {
      if (request !== couponRequest.current) return;
      setPurchase((was) => (was ? { ...was, checking: false, error: failure(reason) } : was));
    }
  }, [purchase]);

  const createOrder = useCallback(async () => {
    const current = purchase;
    if (!current || current.creating || current.checking) return;
    const typed = current.code.trim();
    if (typed !== "" && typed !== current.applied?.code) {
      setPurchase({ ...current, error: COUPON_NOT_APPLIED, showOrders: false });
      return;
    }
    setPurchase({ ...current, creating: true, error: "", showOrders: false });
    try {
      const tradeNo = await accountRequest<string>("order-create", {
        plan_id: current.plan.id,
        period: current.period,
        coupon_code: current.applied?.code ?? "",
      });
      setPurchase(null);
      onViewChange("orders");
      openDetail(String(tradeNo));
      void reloadOrders(true);
    } catch (reason) {
      const shown = creationError(failure(reason));
      setPurchase((was) => (was ? { ...was, creating: false, error: shown.text, showOrders: shown.showOrders } : was));
    }
  }, [purchase, onViewChange, openDetail, reloadOrders]);

  const showOrders = useCallback(() => {
    setPurchase(null);
    setDetail(null);
    onViewChange("orders");
    void reloadOrders();
  }, [onViewChange, reloadOrders]);

  // Paying the open order.
  const pay = useCallback(async () => {
    const open = latest.current.detail;
    if (!open?.order || busy) return;
    const order = open.order;
    setBusy(true);
    setDetailError("");
    setInfo("");
    try {
      const answer = await accountRequest<{ type: unknown; data: unknown }>(`${actionFamily(order)}-checkout`, {
        trade_no: open.tradeNo,
        method: open.selected,
      });
      if (answer?.type === 1) {
        const label = await openPaymentWindow({ prefix: "payment-", title: latest.current.t("订单支付"), address: answer.data, minimum: 480 });
        if (label) windows.current.set(open.tradeNo, [...(windows.current.get(open.tradeNo) ?? []), label]);
      } else if (answer?.type === 0) {
        const qr = await qrPicture(answer.data);
        setDetail((was) => (was && was.tradeNo === open.tradeNo ? { ...was, checkout: { qr } } : was));
      } else if (answer?.type === -1) {
        setInfo(SUBMITTED);
        void loadDetail(open.tradeNo);
      }
    } catch (reason) {
      setDetailError(failure(reason));
    } finally {
      setBusy(false);
    }
  }, [busy, loadDetail]);

  const selectMethod = useCallback((id: number) => {
    setDetail((was) => (was ? { ...was, selected: id } : was));
  }, []);

  // Follows the open order while it waits or opens.
  const watchedNo = detail?.tradeNo ?? "";
  const watchedStatus = detail?.order?.status;
  useEffect(() => {
    if (!watchedNo || (watchedStatus !== 0 && watchedStatus !== 1)) return;
    let checks = 0;
    let stopped = false;
    // A hidden window makes no checks; the first one comes as it shows again.
    const stop = visibleInterval(() => {
      if (checks >= WATCH_LIMIT) {
        stop();
        return;
      }
      checks += 1;
      const order = latest.current.detail?.order;
      accountRequest<unknown>(`${actionFamily(order)}-check`, { trade_no: watchedNo })
        .then((status) => {
          if (stopped || typeof status !== "number" || status === watchedStatus) return;
          if (status === 3) {
            for (const label of windows.current.get(watchedNo) ?? []) closePaymentWindow(label);
            windows.current.delete(watchedNo);
            detailRequest.current += 1;
            setDetail(null);
            setSuccess({ recharge: isRecharge(order) });
            latest.current.onPaid();
            void reloadOrders(true);
            return;
          }
          setDetail((was) => (was && was.tradeNo === watchedNo && was.order ? { ...was, order: { ...was.order, status } } : was));
        })
        .catch(() => undefined);
    }, WATCH_INTERVAL_MS);
    return () => {
      stopped = true;
      stop();
    };
  }, [watchedNo, watchedStatus, reloadOrders]);

  // Cancelling, after the user confirms.
  const confirmCancel = useCallback(async () => {
    const ask = cancelAsk;
    if (!ask) return;
    setCancelAsk(null);
    setBusy(true);
    try {
      await accountRequest(`${actionFamily(ask.order)}-cancel`, { trade_no: ask.order.trade_no });
      await reloadOrders(true);
      if (ask.fromDetail) await loadDetail(ask.order.trade_no);
    } catch (reason) {
      if (ask.fromDetail) setDetailError(failure(reason));
      else setError(failure(reason));
    } finally {
      setBusy(false);
    }
  }, [cancelAsk, reloadOrders, loadDetail]);

  return {
    plans,
    filter,
    setFilter,
    orders,
    ordersState,
    busy,
    error,
    clearError: () => setError(""),
    info,
    purchase,
    startPurchase,
    closePurchase: () => setPurchase(null),
    changePurchase,
    applyCoupon,
    createOrder,
    showOrders,
    reloadOrders,
    detail,
    detailError,
    openDetail,
    closeDetail,
    selectMethod,
    pay,
    success,
    closeSuccess: () => setSuccess(null),
    cancelAsk,
    askCancel: (order: Order, fromDetail: boolean) => setCancelAsk({ order, fromDetail }),
    dismissCancel: () => setCancelAsk(null),
    confirmCancel,
  };
}

export type PlansStore = ReturnType<typeof usePlans>;
