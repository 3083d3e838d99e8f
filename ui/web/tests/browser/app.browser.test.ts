// The built page in Debian's chromium, under the program's content security policy, driven
// through its real command bridge against a scripted backend on loopback.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { APPLICATION_ID } from "../../src/main/model/accountRules";
import { builtOperatorOrigin } from "../harness/lines";
import { servedPolicy, TEST_BRIDGE_ORIGIN } from "./policy";
import { close, startBridgeServer, startPageServer, type CommandScript } from "./servers";

const DIST = resolve(__dirname, "../../dist");
const CHROMIUM = "/usr/bin/chromium";

let versionAnswer: ReturnType<CommandScript> = { ok: { version: "3.0.3", platform: "linux", architecture: "x86_64", cores: [] } };

describe("built page in chromium", () => {
  let pageServer: Server;
  let bridge: Awaited<ReturnType<typeof startBridgeServer>>;
  let origin: string;
  let userDataDir: string;
  let context: BrowserContext;
  let page: Page;
  const consoleProblems: string[] = [];

  beforeAll(async () => {
    if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/index.html is missing: run `npm run build` first");
    ({ server: pageServer, origin } = await startPageServer(DIST, servedPolicy(DIST)));
    // The root page's own reads answer as for a client with no kernel running.
    const rootAnswers: Record<string, ReturnType<CommandScript>> = {
      connection_state: { ok: { runtime: { running: false }, proxy: { active: false, recovery: false, conflict: false, service: null }, health: "stopped" } },
      connection_policy_cached: { ok: null },
      advanced_load: { ok: { routeMode: "rule" } },
      autostart_status: { ok: false },
      notification_permission: { ok: { status: "default", appName: "岚帆加速器" } },
      maintenance_proxy_sync: { ok: { builtinProxy: false } },
      maintenance_proxy_state: { ok: { configured: false, enabled: false } },
      shell_sync: { ok: null },
      update_check: { ok: null },
    };
    // Signed in on this device: signed out, the window would hold only the sign-in screen.
    const accountAnswers: Record<string, unknown> = {
      config: { application_id: APPLICATION_ID, settings: { login: true } },
      "saved-login": { remember: false },
      session: { valid: true },
      me: { id: 1, email: "demo@lanfan.example" },
      subscription: { plan: { id: 1, name: "Standard" } },
    };
    bridge = await startBridgeServer((command, args) => {
      if (command === "desktop_status") return versionAnswer;
      if (command === "account_request") return { ok: accountAnswers[String(args.action)] ?? {} };
      if (command === "account_routes_clear") return { ok: null };
      return rootAnswers[command] ?? { error: `unknown command: ${command}` };
    });
    userDataDir = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: false,
      locale: "zh-CN",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--no-first-run",
        `--host-resolver-rules=MAP ipc.localhost 127.0.0.1:${bridge.port}`,
      ],
    });
    // What the shell's user script does in the program, pointed at the test bridge.
    await context.addInitScript(() => {
      const marker = Object.freeze({ label: "main", endpoint: "http://ipc.localhost" });
      Object.defineProperty(window, "__CORVANE__", { value: marker, writable: false, configurable: false });
      const seen: string[] = [];
      Object.defineProperty(window, "__policyViolations", { value: seen });
      document.addEventListener("securitypolicyviolation", (event) => {
        seen.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("console", (message) => {
      // A failed command is answered with status 400 by design; the browser logs that load.
      const fromBridge = message.location().url.startsWith("http://ipc.localhost/");
      if (fromBridge && !/Content Security Policy/i.test(message.text())) return;
      if (message.type() === "error" || /Content Security Policy/i.test(message.text())) {
        consoleProblems.push(message.text());
      }
    });
    page.on("pageerror", (error) => consoleProblems.push(String(error)));
  });

  afterAll(async () => {
    await context?.close();
    if (pageServer) await close(pageServer);
    if (bridge) await close(bridge.server);
    if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  });

  const heading = () => page.getByRole("heading", { level: 1 });
  const violations = () => page.evaluate(() => (window as unknown as { __policyViolations: string[] }).__policyViolations);

  it("has no inline script or style in the built page", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/i);
    expect(html).not.toMatch(/\sstyle=/i);
    expect(html).not.toMatch(/<style/i);
  });

  it("starts under the policy and reads the version through the bridge", async () => {
    const response = await page.goto(`${origin}/`);
    // The program's own policy for this build, its operator origin included, with the test
    // bridge as the one addition.
    const served = response?.headers()["content-security-policy"] ?? "";
    expect(served).toContain("script-src 'self' 'sha256-");
    const directive = (name: string) => served.split(/\s*;\s*/).find((d) => d.startsWith(`${name} `))?.split(/\s+/).slice(1);
    const operator = builtOperatorOrigin();
    expect(directive("img-src")).toContain(operator);
    expect(directive("connect-src")).toEqual(expect.arrayContaining([operator, TEST_BRIDGE_ORIGIN]));
    await page.getByRole("button", { name: "设置" }).click();
    await expect.poll(() => heading().textContent()).toBe("设置");
    await expect.poll(() => page.getByTestId("version").textContent()).toBe("3.0.3");
    const status = bridge.calls.find((call) => call.command === "desktop_status");
    expect(status).toMatchObject({ command: "desktop_status", args: {} });
    expect(status?.contentType).toMatch(/^text\/plain/);
  });

  it("switches to English, to Russian and back to Chinese", async () => {
    await page.locator(`button[data-page="应用语言"]`).click();
    await expect.poll(() => heading().textContent()).toBe("应用语言");
    await page.getByRole("radio", { name: "English" }).click();
    await expect.poll(() => heading().textContent()).toBe("Language");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");

    await page.getByRole("radio", { name: "Русский" }).click();
    await expect.poll(() => heading().textContent()).toBe("Язык приложения");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ru");

    await page.getByRole("radio", { name: "Упрощённый китайский" }).click();
    await expect.poll(() => heading().textContent()).toBe("应用语言");
    const stored = await page.evaluate(() => localStorage.getItem("corvane.ui-preferences.v1"));
    expect(JSON.parse(stored ?? "{}")).toMatchObject({ language: "zh-CN", languageSource: "manual" });
    await page.getByRole("button", { name: "后退" }).click();
    await expect.poll(() => heading().textContent()).toBe("设置");
  });

  it("shows a tooltip on the icon button and toasts for success and failure", async () => {
    const refresh = page.getByRole("button", { name: "刷新版本" });
    // The button sits below the fold. Scrolling hides a tooltip, and the browser delivers the
    // scroll event with the next frame, which can come after the hover's pointer-over: bring it
    // into view and let that frame pass first.
    await refresh.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await refresh.hover();
    await expect.poll(() => page.getByRole("tooltip").textContent({ timeout: 1000 })).toBe("刷新版本");

    await refresh.click();
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').textContent()).toBe("已刷新");

    await page.locator(`button[data-page="应用语言"]`).click();
    await page.getByRole("radio", { name: "English" }).click();
    // The settings page reads the version again as it comes back; that read is answered before
    // the answer turns to a failure, or a slow page would log its own failed read.
    const statusReads = () => bridge.calls.filter((call) => call.command === "desktop_status").length;
    const readsBefore = statusReads();
    await page.getByRole("button", { name: "Back" }).click();
    await expect.poll(statusReads).toBeGreaterThan(readsBefore);
    versionAnswer = { error: "客户端正在退出，已取消启动" };
    await page.getByRole("button", { name: "Refresh version" }).click();
    const error = page.locator('.notice-toast[data-kind="error"]');
    await expect.poll(() => error.textContent()).toBe("The client is exiting. Start cancelled.");
    expect(await error.getAttribute("role")).toBe("alert");

    await page.getByRole("button", { name: "Close message" }).last().click();
    await expect.poll(() => error.count()).toBe(0);
  });

  it("reported no policy violation and no console error", async () => {
    expect(await violations()).toEqual([]);
    expect(consoleProblems).toEqual([]);
  });

  it("would have seen a violation: an inline script is refused and reported", async () => {
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.body.append(script);
    });
    await expect.poll(violations).toContain("script-src-elem inline");
    await expect.poll(() => consoleProblems.some((text) => /Content Security Policy/i.test(text))).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __inlineRan?: boolean }).__inlineRan)).toBeUndefined();
  });
});
