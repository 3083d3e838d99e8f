// The account screen in chromium against the real backend and the operator stand-in: sign-up
// with a mailed code, password reset and sign-in, the saved login across a restart of the
// program, the forced sign-out of a revoked device, and the captcha frame's message checks.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";

interface Mail {
  to: string;
  code: string;
  purpose: string;
}

// The page answers through the real backend and the stand-in, so each wait allows some seconds.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15_000, interval: 100 });
const signInShown = (page: Page) => page.locator(".app.app-auth").count();
const shellShown = (page: Page) => page.getByTestId("toolbar").count();
const toastTexts = (page: Page) => page.locator(".notice-toast").allTextContents();

async function mailedCode(backend: Backend, email: string, purpose: string): Promise<string> {
  let code = "";
  await poll(async () => {
      const mail = await operatorAdmin<Mail[]>(backend.operator, "GET", "/mail");
      code = mail.filter((item) => item.to === email && item.purpose === purpose).at(-1)?.code ?? "";
      return code;
    })
    .toMatch(/^\d{6}$/);
  return code;
}

async function operatorRequests(backend: Backend, path: string): Promise<number> {
  const log = await operatorAdmin<{ path: string }[]>(backend.operator, "GET", "/requests");
  return log.filter((entry) => entry.path === path).length;
}

describe("account screen against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  const open = async () => {
    await opened?.close();
    opened = await openPage(pageOptionsFor(backend));
    await opened.page.goto(`${opened.origin}/`);
    return opened.page;
  };

  beforeAll(async () => {
    backend = await startBackend({ signIn: false });
  });

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  it("signs up with the mailed code, signs out, resets the password with a code and signs in again", async () => {
    const page = await open();
    const email = "new.user@lanfan.example";
    await poll(() => signInShown(page)).toBe(1);
    await poll(() => page.locator("#account-email").isEnabled()).toBe(true);

    await page.getByRole("button", { name: "立即注册" }).click();
    await page.locator("#account-email").fill(email);
    await page.getByTestId("send-code").click();
    await poll(() => page.getByTestId("send-code").textContent()).toMatch(/^(60|59)s 后重发$/);
    await page.locator("#account-code").fill(await mailedCode(backend, email, "register"));
    await page.locator("#account-password").fill("Secret-pass-1");
    await page.locator("#account-confirm").fill("Secret-pass-1");
    await page.getByRole("checkbox", { name: "我已阅读并同意" }).check();
    await page.getByTestId("account-submit").click();
    await poll(() => shellShown(page)).toBe(1);
    expect(await page.locator(".app").getAttribute("data-page")).toBe("加速");

    await page.getByRole("button", { name: "我的", exact: true }).first().click();
    await poll(() => page.getByTestId("account-email").textContent()).toBe(email);
    await page.getByTestId("logout").click();
    await poll(() => signInShown(page)).toBe(1);
    // Kept signed in: the e-mail stays for the next sign-in, the password does not.
    await poll(() => page.locator("#account-email").inputValue()).toBe(email);
    expect(await page.locator("#account-password").inputValue()).toBe("");

    // The code button keeps its cool-down while the page lives; a reload starts afresh.
    await page.reload();
    await poll(() => page.locator("#account-email").inputValue()).toBe(email);
    await page.getByRole("button", { name: "忘记密码？" }).click();
    await page.locator("#account-email").fill(email);
    await page.getByTestId("send-code").click();
    await page.locator("#account-code").fill(await mailedCode(backend, email, "forgot"));
    await page.locator("#account-password").fill("Secret-pass-2");
    await page.locator("#account-confirm").fill("Secret-pass-2");
    await page.getByTestId("account-submit").click();
    await poll(() => toastTexts(page)).toContain("密码已重置，请重新登录");
    await poll(() => page.locator(".account-form-login").count()).toBe(1);

    await page.locator("#account-password").fill("Secret-pass-1");
    await page.getByTestId("account-submit").click();
    await poll(() => toastTexts(page)).toContain("邮箱或密码错误");
    await page.locator("#account-password").fill("Secret-pass-2");
    await page.getByTestId("account-submit").click();
    await poll(() => shellShown(page)).toBe(1);
  });

  it("stays signed in across a restart with the saved login, whose password the page never sees", async () => {
    const saved = await backend.bridge.call<Record<string, unknown>>("account_request", { action: "saved-login", payload: {} });
    expect(saved).toMatchObject({ remember: true, email: "new.user@lanfan.example" });
    expect(JSON.stringify(saved)).not.toContain("Secret-pass-2");

    backend.bridge = await backend.bridge.restart();
    const page = await open();
    await poll(() => shellShown(page)).toBe(1);
    expect(await signInShown(page)).toBe(0);
    await page.getByRole("button", { name: "我的", exact: true }).first().click();
    await poll(() => page.getByTestId("account-email").textContent()).toBe("new.user@lanfan.example");
  });

  it.each([
    ["with its message", "message"],
    ["by the session-revoked header", "header"],
  ])("signs out with the sign-in text when the operator revokes the device %s", async (_how, mode) => {
    let page = opened.page;
    if ((await shellShown(page)) === 0) {
      await page.locator("#account-email").fill("new.user@lanfan.example");
      await page.locator("#account-password").fill("Secret-pass-2");
      await page.getByTestId("account-submit").click();
      await poll(() => shellShown(page)).toBe(1);
    }
    await page.getByRole("button", { name: "我的", exact: true }).first().click();
    await poll(() => page.getByTestId("account-email").textContent()).toBe("new.user@lanfan.example");
    await operatorAdmin(backend.operator, "POST", "/sessions/revoke", { email: "new.user@lanfan.example", mode });
    // The refresh makes a request that meets the revocation, unless one of the page's own met it
    // first and took the button away with the signed-in layout.
    await Promise.race([
      page.getByRole("button", { name: "刷新当前页面" }).click().catch(() => undefined),
      page.locator(".app.app-auth").waitFor(),
    ]);
    await poll(() => signInShown(page)).toBe(1);
    await poll(() => toastTexts(page)).toContain("设备已下线，请重新登录");
    // The backend forgot the saved login with the device.
    expect(await backend.bridge.call("account_request", { action: "saved-login", payload: {} })).toMatchObject({ remember: false });

    // After a restart nothing signs the revoked device in again.
    backend.bridge = await backend.bridge.restart();
    page = await open();
    await poll(() => page.locator("#account-email").isEnabled()).toBe(true);
    expect(await signInShown(page)).toBe(1);
  });

  it("lets only the captcha frame's own messages through, and registers with its token", async () => {
    await operatorAdmin(backend.operator, "POST", "/guest", {
      is_email_verify: 0,
      is_captcha: 1,
      captcha_type: "turnstile",
      app_url: backend.operator.origin,
      turnstile_site_key: "stand-in-site-key",
    });
    const page = await open();
    await poll(() => page.locator("#account-email").isEnabled()).toBe(true);
    await page.getByRole("button", { name: "立即注册" }).click();
    await page.locator("#account-email").fill("captcha.user@lanfan.example");
    await page.locator("#account-password").fill("Secret-pass-3");
    await page.locator("#account-confirm").fill("Secret-pass-3");
    await page.getByRole("checkbox", { name: "我已阅读并同意" }).check();
    await page.getByTestId("account-submit").click();

    const frameElement = page.getByTitle("人机验证");
    await poll(() => frameElement.count()).toBe(1);
    const frame = page.frameLocator('iframe[title="人机验证"]');
    await poll(() => frame.getByRole("button", { name: "我不是机器人" }).count()).toBe(1);
    // The page's first message sets the height and asks the user to act.
    await poll(() => page.getByTestId("captcha-status").textContent()).toBe("请按提示完成验证");
    const channel = new URL((await frameElement.getAttribute("src"))!).searchParams.get("channel")!;
    const registers = await operatorRequests(backend, "/api/client/passport/register");

    // A token from the page itself, from the frame's window with a foreign origin, and from the
    // frame's origin on another channel: none of them counts.
    await page.evaluate((channelId) => {
      window.postMessage({ type: "qentra-captcha", channel: channelId, token: "forged-1" }, "*");
      const frameWindow = document.querySelector<HTMLIFrameElement>('iframe[title="人机验证"]')!.contentWindow;
      window.dispatchEvent(new MessageEvent("message", { data: { type: "qentra-captcha", channel: channelId, token: "forged-2" }, origin: "https://evil.example", source: frameWindow }));
    }, channel);
    const inner = page.frames().find((candidate) => candidate.url().includes("/qentra-captcha.html"))!;
    await inner.evaluate(() => window.parent.postMessage({ type: "qentra-captcha", channel: "another-channel", token: "forged-3" }, "*"));
    await page.waitForTimeout(1500);
    expect(await page.getByTestId("captcha-status").textContent()).toBe("请按提示完成验证");
    expect(await frameElement.count()).toBe(1);
    expect(await operatorRequests(backend, "/api/client/passport/register")).toBe(registers);

    await frame.getByRole("button", { name: "我不是机器人" }).click();
    await poll(() => page.getByTestId("captcha-status").textContent()).toBe("验证成功");
    await poll(() => shellShown(page)).toBe(1);
    expect(await operatorRequests(backend, "/api/client/passport/register")).toBe(registers + 1);
  });
});
