import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  allowedSuffixes,
  APPLICATION_ID,
  captchaOrigin,
  captchaTokenKey,
  endsSession,
  isRevocation,
  readCaptchaMessage,
  readViewCache,
  suffixAllowed,
  validEmail,
  viewCacheKey,
  writeViewCache,
} from "./accountRules";

describe("account rules", () => {
  it("holds the application id the backend holds", () => {
    const constants = readFileSync(join(__dirname, "../../../../../operator/constants.h"), "utf8");
    expect(constants).toContain(`kApplicationId = "${APPLICATION_ID}"`);
    expect(APPLICATION_ID).toMatch(/^app_[A-Za-z0-9_-]{24}$/);
  });

  it.each([
    [["@Example.COM", " lanfan.example ", "example.com", "bad_suffix.com", "x.c", "a.b1"], ["example.com", "lanfan.example"]],
    ["qq.com, 163.com;gmail.com\n@qq.com", ["qq.com", "163.com", "gmail.com"]],
    [0, []],
    ["", []],
    [[1, null, "ok.io"], ["ok.io"]],
  ])("cleans the allowed suffixes %j", (input, expected) => {
    expect(allowedSuffixes(input)).toEqual(expected);
  });

  it("checks the part after the first at sign against the suffixes", () => {
    expect(suffixAllowed(" User@QQ.com ", ["qq.com"])).toBe(true);
    expect(suffixAllowed("user@mail.qq.com", ["qq.com"])).toBe(false);
    expect(suffixAllowed("a@b@qq.com", ["qq.com"])).toBe(false);
    expect(suffixAllowed("anything", [])).toBe(true);
  });

  it.each([
    ["a@b.co", true],
    [" a@b.co ", true],
    ["a@localhost", false],
    ["a b@c.de", false],
    ["a@@c.de", false],
    ["@c.de", false],
    ["a@c.", false],
  ])("tells a valid address %j", (email, valid) => {
    expect(validEmail(email)).toBe(valid);
  });

  it("names the captcha token key by the captcha type", () => {
    expect(captchaTokenKey({ captcha_type: "turnstile" })).toBe("turnstile_token");
    expect(captchaTokenKey({ captcha_type: "recaptcha-v3" })).toBe("recaptcha_v3_token");
    expect(captchaTokenKey({ captcha_type: "hcaptcha" })).toBe("recaptcha_data");
    expect(captchaTokenKey(null)).toBe("recaptcha_data");
  });

  it.each([
    ["https://captcha.example/app?x=1", "https://captcha.example"],
    ["https://127.0.0.1:8443", "https://127.0.0.1:8443"],
    ["http://captcha.example", null],
    ["https://user:pw@captcha.example", null],
    ["https://user@captcha.example", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
  ])("accepts only an https captcha site without credentials: %s", (url, origin) => {
    expect(captchaOrigin({ app_url: url })).toBe(origin);
  });

  it("recognises revocation and expiry texts", () => {
    expect(isRevocation("设备已强制下线，请重新登录")).toBe(true);
    expect(isRevocation("该设备登录已撤销")).toBe(true);
    expect(isRevocation("设备已下线，请重新登录")).toBe(true);
    expect(isRevocation("登录已过期，请重新登录")).toBe(false);
    expect(endsSession("登录已过期，请重新登录")).toBe(true);
    expect(endsSession("网络错误")).toBe(false);
  });
});

describe("account view cache", () => {
  const config = { application_id: APPLICATION_ID, settings: { name: "Op", login: true, secret_setting: "x" }, business_origin: "https://b" };

  it("keeps the listed fields, and the user only while keep-signed-in is on", () => {
    const me = { id: 7, email: "a@b.co", balance: 100, nickname: "n", name: "m", token: "t" };
    const sub = { plan: { id: 1, name: "标准版", price: 9 }, u: 1, d: 2, transfer_enable: 3, expired_at: null, subscribe_url: "s" };
    writeViewCache({ config, guest: { is_captcha: 1, other: 2 } as never, me, sub }, true);
    const stored = JSON.parse(localStorage.getItem(viewCacheKey())!);
    expect(stored).toEqual({
      config: { application_id: APPLICATION_ID, settings: { name: "Op", login: true } },
      guest: { is_captcha: 1 },
      me: { id: 7, email: "a@b.co", balance: 100, nickname: "n", name: "m" },
      sub: { plan: { name: "标准版" }, u: 1, d: 2, transfer_enable: 3, expired_at: null },
    });
    expect(readViewCache().me).toEqual(stored.me);

    writeViewCache({ config, guest: null, me, sub }, false);
    expect(readViewCache()).toMatchObject({ me: null, sub: null, config: stored.config });
  });

  it.each([
    ["missing", null],
    ["too long", JSON.stringify({ config: { application_id: APPLICATION_ID, settings: {} }, pad: "x".repeat(256_000) })],
    ["unreadable", "{"],
    ["another application", JSON.stringify({ config: { application_id: "app_other", settings: {} } })],
    ["without settings", JSON.stringify({ config: { application_id: APPLICATION_ID } })],
  ])("reads an empty view when the value is %s", (_name, value) => {
    if (value !== null) localStorage.setItem(viewCacheKey(), value);
    expect(readViewCache()).toEqual({ config: null, guest: null, me: null, sub: null });
  });

  it("writes nothing before the configuration is known", () => {
    writeViewCache({ config: null, guest: null, me: { id: 1 }, sub: null }, true);
    expect(localStorage.getItem(viewCacheKey())).toBeNull();
  });
});

describe("captcha messages", () => {
  const frame = {};
  const expected = { frame, origin: "https://captcha.example", channel: "chan-1" };
  const message = (data: unknown, over: Partial<{ source: unknown; origin: string }> = {}) =>
    readCaptchaMessage({ source: frame, origin: expected.origin, data, ...over }, expected);

  it.each([
    ["another window", { type: "qentra-captcha", channel: "chan-1", token: "t" }, { source: {} }],
    ["another origin", { type: "qentra-captcha", channel: "chan-1", token: "t" }, { origin: "https://evil.example" }],
    ["another channel", { type: "qentra-captcha", channel: "chan-2", token: "t" }, {}],
    ["another type", { type: "other", channel: "chan-1", token: "t" }, {}],
    ["no object", "token", {}],
  ])("ignores a message from %s", (_name, data, over) => {
    expect(message(data, over)).toEqual({ kind: "ignored" });
  });

  it("ignores every message while no frame is there", () => {
    expect(readCaptchaMessage({ source: null, origin: expected.origin, data: { type: "qentra-captcha", channel: "chan-1" } }, { ...expected, frame: null })).toEqual({
      kind: "ignored",
    });
  });

  it("reads heights clamped, tokens up to 8192 characters, and errors", () => {
    expect(message({ type: "corvane-captcha", channel: "chan-1", height: 20 })).toEqual({ kind: "message", height: 82, token: null, error: false });
    expect(message({ type: "qentra-captcha", channel: "chan-1", height: 900, token: "x".repeat(8192) })).toEqual({
      kind: "message",
      height: 540,
      token: "x".repeat(8192),
      error: false,
    });
    expect(message({ type: "qentra-captcha", channel: "chan-1", token: "x".repeat(8193) })).toMatchObject({ token: null });
    expect(message({ type: "qentra-captcha", channel: "chan-1", height: "120", error: "boom" })).toEqual({ kind: "message", height: null, token: null, error: true });
  });
});
