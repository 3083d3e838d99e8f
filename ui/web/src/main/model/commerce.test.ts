import { describe, expect, it } from "vitest";
import {
  acceptPlans,
  amountCents,
  canBuy,
  couponDiscount,
  COUPON_INVALID,
  creationError,
  feeText,
  handlingFee,
  HTTPS_REQUIRED,
  isRecharge,
  methodIcon,
  offeredPeriods,
  paymentAddress,
  priceText,
  rechargeAmount,
  shownPeriod,
  shownPresets,
  statusLabel,
  timeText,
  type Plan,
} from "./commerce";

const plan = (fields: Partial<Plan>): Plan => ({ id: 1, name: "标准版", ...fields });

describe("plans", () => {
  it.each([
    ["monthly drops the one-off", { month_price: 1000, onetime_price: 5000 }, ["month_price"], "month_price", null],
    ["one-off alone", { onetime_price: 5000 }, ["onetime_price"], null, "onetime_price"],
    ["reset beside a one-off keeps both", { onetime_price: 5000, reset_price: 800 }, ["onetime_price", "reset_price"], null, "onetime_price"],
    ["yearly and reset", { year_price: 9900, reset_price: 800 }, ["year_price", "reset_price"], "year_price", null],
    ["prices that are not numbers", { month_price: "10", year_price: Number.NaN }, [], null, null],
  ] as const)("%s", (_, prices, offered, subscription, usage) => {
    const p = plan(prices as Partial<Plan>);
    expect(offeredPeriods(p)).toEqual(offered);
    expect(shownPeriod(p, "subscription")).toBe(subscription);
    expect(shownPeriod(p, "usage")).toBe(usage);
    expect(shownPeriod(p, "all")).toBe(offered[0] ?? null);
  });

  it.each([
    [{ month_price: 1000 }, true],
    [{ month_price: 1000, capacity_limit: 0 }, false],
    [{ month_price: 1000, capacity_limit: "已售罄" }, false],
    [{ month_price: 1000, capacity_limit: 5 }, true],
    [{}, false],
  ] as const)("buying %j is allowed: %s", (fields, allowed) => {
    expect(canBuy(plan(fields as Partial<Plan>))).toBe(allowed);
  });

  it("keeps only plans with a numeric id and a text name", () => {
    expect(acceptPlans([{ id: 1, name: "a" }, { id: "2", name: "b" }, { id: 3 }, null, "x"]).map((p) => p.id)).toEqual([1]);
    expect(acceptPlans({ id: 1, name: "a" })).toEqual([]);
  });
});

describe("coupons", () => {
  it.each([
    ["30 per cent of 19.99", { type: 2, value: 30 }, 1999, 600],
    ["fixed amount", { type: 1, value: 500 }, 1999, 500],
    ["fixed amount above the price", { type: 1, value: 5000 }, 1999, 1999],
    ["fraction of a cent rounds", { type: 1, value: 12.6 }, 1999, 13],
    ["100 per cent", { type: 2, value: 100 }, 1999, 1999],
  ])("%s", (_, coupon, price, discount) => {
    expect(couponDiscount(coupon, price)).toBe(discount);
  });

  it.each([
    [{ type: 3, value: 10 }],
    [{ type: 2, value: 101 }],
    [{ type: 1, value: -1 }],
    [{ type: 1, value: "10" }],
    [{ type: 2, value: Number.POSITIVE_INFINITY }],
  ])("refuses %j", (coupon) => {
    expect(() => couponDiscount(coupon, 1999)).toThrow(COUPON_INVALID);
  });
});

describe("orders", () => {
  it.each([
    ["您有未支付的订单", "请先处理未完成订单", true],
    ["存在开通中的订单", "请先处理未完成订单", true],
    ["Request Timeout", "请求超时，请查订单，勿重复提交", false],
    ["请求超时", "请求超时，请查订单，勿重复提交", false],
    ["套餐不存在", "套餐不存在", false],
  ])("creation error %s", (text, shown, showOrders) => {
    expect(creationError(text)).toEqual({ text: shown, showOrders });
  });

  it("tells recharges from plan orders and names each status", () => {
    expect([{ type: 5 }, { period: "deposit" }, { is_recharge: true }, { type: 1, period: "month_price" }].map((o) => isRecharge({ trade_no: "t", ...o }))).toEqual([
      true,
      true,
      true,
      false,
    ]);
    expect([0, 1, 2, 3, 4, 5, "0"].map(statusLabel)).toEqual(["待支付", "开通中", "已取消", "已完成", "已折抵", "未知状态", "未知状态"]);
  });

  it("shows money and times, or says they are missing", () => {
    expect([priceText(123456, "zh-CN"), priceText(Number.NaN, "zh-CN"), priceText(null, "en")]).toEqual(["¥1,234.56", "暂无价格", "暂无价格"]);
    const seconds = Date.UTC(2026, 11, 16, 8, 5, 9) / 1000;
    expect(timeText(seconds, "en-GB")).toBe(timeText(seconds * 1000, "en-GB"));
    expect(timeText(seconds, "en-GB")).toMatch(/2026.*:05:09/);
    expect([0, -5, Number.NaN, "1"].map((value) => timeText(value, "zh-CN"))).toEqual(["暂未提供", "暂未提供", "暂未提供", "暂未提供"]);
  });

  it("refuses payment pages that are not https", () => {
    expect(paymentAddress("https://pay.example/checkout/1")).toBe("https://pay.example/checkout/1");
    for (const address of ["http://pay.example/checkout/1", "javascript:alert(1)", "data:text/html,x", "//pay.example", 5]) {
      expect(() => paymentAddress(address), String(address)).toThrow(HTTPS_REQUIRED);
    }
  });
});

describe("payment methods", () => {
  const method = (percent: unknown, fixed: unknown) => ({ id: 1, name: "x", payment: "x", handling_fee_percent: percent, handling_fee_fixed: fixed });

  it.each([
    [1, null, 10000, 100, "手续费 1%"],
    [null, 100, 10000, 100, "手续费 ¥1.00"],
    [2.5, 50, 1999, 100, "手续费 2.5% + ¥0.50"],
    [0, 0, 10000, 0, "免手续费"],
    [null, null, 10000, 0, ""],
  ])("fee %s%% + %s cents on %s cents", (percent, fixed, base, fee, text) => {
    expect(handlingFee(base, method(percent, fixed))).toBe(fee);
    expect(feeText(method(percent, fixed), "en")).toBe(text);
  });

  it("knows the common methods by name", () => {
    expect(["支付宝", "AliPay F2F", "微信支付", "WeChat", "weixin", "USDT (TRC20)", "Tether", "银行卡"].map(methodIcon)).toEqual([
      "alipay",
      "alipay",
      "wechat",
      "wechat",
      "wechat",
      "usdt",
      "usdt",
      null,
    ]);
  });
});

describe("recharge amounts", () => {
  it.each([
    ["12.345", null],
    ["0.01", 1],
    ["0.1", 10],
    ["19.99", 1999],
    ["20000000.01", null],
    ["20000000", 2_000_000_000],
    ["0", null],
    ["0.00", null],
    ["-5", null],
    ["1e3", null],
    [" 50 ", 5000],
    ["5.", null],
    ["99999999999999999999", null],
  ])("%j is %s cents", (text, cents) => {
    expect(amountCents(text)).toBe(cents);
  });

  it("offers the presets inside the limits and checks the range", () => {
    expect(shownPresets({ currency: "CNY", min_amount: 100, max_amount: 0 })).toEqual([100, 300, 500]);
    expect(shownPresets({ currency: "CNY", min_amount: 10, max_amount: 300 })).toEqual([50, 100, 300]);
    const config = { currency: "CNY", enabled: true, min_amount: 10, max_amount: 1000 };
    expect(rechargeAmount("10", config)).toBe(1000);
    expect(() => rechargeAmount("9.99", config)).toThrow("充值金额超出范围");
    expect(() => rechargeAmount("1000.01", config)).toThrow("充值金额超出范围");
    expect(rechargeAmount("99999", { ...config, max_amount: 0 })).toBe(9_999_900);
    expect(() => rechargeAmount("50", { ...config, enabled: false })).toThrow("请输入金额，最多两位小数");
    expect(() => rechargeAmount("1.234", config)).toThrow("请输入金额，最多两位小数");
  });
});
