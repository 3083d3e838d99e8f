// Connecting from the home page in chromium against the real backend: the account's lines from the
// operator stand-in with their flags and latency, the power button, a line switch and turning the
// system proxy off again, with the stand-in kernel carrying the connection.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { saveAccountLines } from "../harness/lines";
import { spawnGroup } from "../harness/processes";

const HTTP_LINE = "🇭🇰 香港 01 | HTTP";
const SOCKS_LINE = "🇯🇵 日本 01 | SOCKS5";
// As the picker and the capsule show them: the flag picture stands for the flag emoji.
const shown = (name: string) => name.replace(/^\p{RI}{2}\s*/u, "");

interface LineSummary {
  id: string;
  name: string;
  protocol: string;
}

// The page's running animations that never end, named by their element's classes.
function endlessAnimations(): string[] {
  return document
    .getAnimations()
    .filter((animation) => animation.playState === "running" && animation.effect?.getComputedTiming().iterations === Infinity)
    .map((animation) => {
      const target = animation.effect instanceof KeyframeEffect ? animation.effect.target : null;
      return `${target?.getAttribute("class") ?? "?"}: ${animation instanceof CSSAnimation ? animation.animationName : "script"}`;
    });
}

describe("connecting from the home page against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let lines: LineSummary[];
  const consoleProblems: string[] = [];
  const failedCommands: string[] = [];

  // The kernel stand-in measures a line by reaching a public test address through it, which a
  // test machine cannot; the stand-in's control file scripts the two loopback lines' delays.
  const controlDir = mkdtempSync(join(tmpdir(), "corvane-kernel-control-"));
  const control = join(controlDir, "control.json");

  beforeAll(async () => {
    writeFileSync(control, "{}");
    process.env.PELK_STANDIN_CONTROL = control;
    backend = await startBackend({ accountLines: true });
    await saveAccountLines(backend);
    lines = await backend.bridge.call<LineSummary[]>("nodes_list");
    writeFileSync(control, JSON.stringify({ proxy_delay_ms: { [idOf(HTTP_LINE)]: 60, [idOf(SOCKS_LINE)]: 35 } }));
    opened = await openPage(pageOptionsFor(backend));
    opened.page.on("console", (message) => {
      const fromBridge = message.location().url.startsWith("http://ipc.localhost/");
      if (message.type() === "error" && !fromBridge) consoleProblems.push(message.text());
    });
    opened.page.on("pageerror", (error) => consoleProblems.push(String(error)));
    // Failed commands of the page, to tell why a step did not happen.
    opened.page.on("response", async (response) => {
      if (response.url().startsWith("http://ipc.localhost/") && response.status() !== 200 && !response.url().includes("/__events")) {
        failedCommands.push(`${response.url().slice("http://ipc.localhost/".length)}: ${await response.text().catch(() => "")}`);
      }
    });
  }, 120_000);

  afterAll(async () => {
    await backend?.bridge.call("core_stop").catch(() => undefined);
    await opened?.close();
    await backend?.stop();
    delete process.env.PELK_STANDIN_CONTROL;
    rmSync(controlDir, { recursive: true, force: true });
  });

  const idOf = (name: string) => lines.find((line) => line.name === name)!.id;
  const row = (name: string) => opened.page.locator(`[data-testid=route-row][data-line-id="${idOf(name)}"]`);
  const power = () => opened.page.getByTestId("power-button");
  const status = () => opened.page.getByTestId("connection-status").textContent();
  const proxyActive = async () => (await backend.bridge.call<{ active: boolean }>("system_proxy_status")).active;
  // The line the running kernel uses; none while no kernel runs.
  const currentLine = async () => (await backend.bridge.call<LineSummary | null>("node_current").catch(() => null))?.id ?? null;
  const kernelRunning = async () => (await backend.bridge.call<{ running: boolean }>("core_runtime")).running;
  const openPicker = async () => {
    if ((await opened.page.getByTestId("route-picker").count()) === 0) await opened.page.getByTestId("route-capsule").click();
    await opened.page.getByTestId("route-picker").waitFor();
  };

  it("lists the account's lines with flags and protocol names, and measures their latency", async () => {
    const { page } = opened;
    expect(lines.map((line) => line.name)).toContain(HTTP_LINE);
    await page.goto(`${opened.origin}/`);
    await expect.poll(() => page.getByTestId("route-name").textContent(), { timeout: 15_000 }).toBe("自动选择");
    // With a policy and lines known, the store starts the kernel for the selected line ahead of
    // the first connect, with neither system proxy nor TUN.
    await expect.poll(kernelRunning, { timeout: 30_000, message: failedCommands.join("\n") }).toBe(true);
    await openPicker();

    const rows = page.getByTestId("route-row");
    // The subscription's notice lines (remaining traffic, expiry) are dropped as the account's
    // lines are stored, so they are neither listed nor offered.
    expect(lines.some((line) => /^(剩余流量|套餐到期)/.test(line.name))).toBe(false);
    await expect.poll(() => rows.count(), { timeout: 15_000 }).toBe(lines.length);
    expect(await page.getByTestId("route-picker").textContent()).not.toContain("剩余流量");
    expect(await row(HTTP_LINE).getByTestId("route-protocol").textContent()).toBe("HTTP");
    expect(await row(SOCKS_LINE).getByTestId("route-protocol").textContent()).toBe("SOCKS5");
    const flag = row(HTTP_LINE).locator("img.country-flag");
    expect(await flag.getAttribute("src")).toBe("/flags/HK.webp");
    expect(await flag.getAttribute("alt")).toBe("香港");
    await expect.poll(() => flag.evaluate((image: HTMLImageElement) => image.complete && image.naturalWidth)).toBeGreaterThan(0);
    expect(await row(SOCKS_LINE).locator("img.country-flag").getAttribute("src")).toBe("/flags/JP.webp");

    await page.getByTestId("test-lines").click();
    expect(await page.getByTestId("test-lines").textContent()).toBe("取消测速");
    const delay = (name: string) => row(name).getByTestId("route-delay");
    await expect.poll(() => delay(HTTP_LINE).getAttribute("data-status"), { timeout: 45_000 }).toBe("success");
    await expect.poll(() => delay(SOCKS_LINE).getAttribute("data-status"), { timeout: 45_000 }).toBe("success");
    expect(await delay(HTTP_LINE).textContent()).toBe("60 ms");
    expect(await delay(SOCKS_LINE).textContent()).toBe("35 ms");
    // Lines whose hosts do not exist end as unavailable, not as measured.
    await expect.poll(() => page.getByTestId("test-lines").textContent(), { timeout: 60_000 }).toBe("全部测速");
    const statuses = await page.locator("[data-testid=route-delay]").evaluateAll((all) => all.map((e) => e.getAttribute("data-status")));
    expect(statuses.filter((s) => s === "success")).toHaveLength(2);
    expect(statuses.every((s) => s === "success" || s === "failed" || s === "timeout")).toBe(true);
  });

  it("connects a chosen line with the power button, switches line, and turns the proxy off", async () => {
    const { page } = opened;
    await openPicker();
    // The kernel already runs for the pre-initialised automatic selection, so choosing a line
    // switches the kernel to it.
    await row(HTTP_LINE).locator("button[data-row]").click();
    await expect.poll(() => page.getByTestId("route-picker").count()).toBe(0);
    await expect.poll(() => page.getByTestId("route-name").textContent(), { timeout: 30_000, message: failedCommands.join("\n") }).toBe(shown(HTTP_LINE));
    await expect.poll(currentLine, { timeout: 30_000 }).toBe(idOf(HTTP_LINE));
    await expect.poll(() => page.getByTestId("route-delay-capsule").textContent()).toBe("60ms");
    expect(await proxyActive()).toBe(false);
    expect(await status()).toBe("未连接");

    await expect.poll(() => power().isEnabled(), { timeout: 15_000 }).toBe(true);
    expect(await power().getAttribute("aria-label")).toBe("系统代理：启动连接");
    await power().click();
    await expect.poll(status, { timeout: 30_000 }).toBe("闪电加速中");
    await expect.poll(proxyActive).toBe(true);
    expect(await power().getAttribute("aria-label")).toBe("系统代理：停止连接");
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').last().textContent()).toBe("系统代理已开启");
    await expect.poll(() => page.locator('[role=tab][data-mode="systemProxy"]').getAttribute("data-active")).toBe("true");
    // Connected and shown, the page settles: no animation repeats for ever (a busy spinner ends
    // with its work, so the page is given until it has).
    await expect.poll(() => page.evaluate(endlessAnimations)).toEqual([]);

    await openPicker();
    await row(SOCKS_LINE).locator("button[data-row]").click();
    await expect.poll(currentLine, { timeout: 30_000 }).toBe(idOf(SOCKS_LINE));
    await expect.poll(() => page.getByTestId("route-name").textContent(), { timeout: 30_000 }).toBe(shown(SOCKS_LINE));
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').last().textContent()).toBe("线路切换成功");
    expect(await proxyActive()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("corvane.node"))).toBe(idOf(SOCKS_LINE));

    await expect.poll(() => power().isEnabled(), { timeout: 15_000 }).toBe(true);
    await power().click();
    await expect.poll(status, { timeout: 30_000 }).toBe("未连接");
    await expect.poll(proxyActive).toBe(false);
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').last().textContent()).toBe("系统代理已关闭");
  });

  // The status monitor gives the proxy back within a second of the kernel's end, so the pending
  // recovery lasts only as long as that restore cannot be done: here another program holds the
  // proxy settings (the settings store's lock) until the user asks for the restore.
  it("offers to restore the network while the proxy cannot be given back after the kernel ended, and restores it", async () => {
    const { page } = opened;
    const delays = { proxy_delay_ms: { [idOf(HTTP_LINE)]: 60, [idOf(SOCKS_LINE)]: 35 } };
    await expect.poll(() => power().isEnabled(), { timeout: 15_000 }).toBe(true);
    await power().click();
    await expect.poll(status, { timeout: 30_000, message: failedCommands.join("\n") }).toBe("闪电加速中");
    await expect.poll(proxyActive).toBe(true);
    // While the connection runs the recovery record exists, and no toast asks for it.
    expect(await page.getByTestId("proxy-recovery").count()).toBe(0);

    const settingsLock = readdirSync(backend.bridge.root, { recursive: true, encoding: "utf8" }).find((file) => basename(file) === "HKCU.lock");
    expect(settingsLock).toBeDefined();
    const lockPath = join(backend.bridge.root, settingsLock!);
    const holder = spawnGroup("settings lock holder", "flock", [lockPath, "sleep", "infinity"], {});
    try {
      await expect.poll(() => spawnSync("flock", ["-n", lockPath, "true"]).status).toBe(1);
      writeFileSync(control, JSON.stringify({ ...delays, exit_now: true }));
      const toast = page.getByTestId("proxy-recovery");
      // The monitor tried and says why it could not.
      await expect.poll(() => page.locator('.notice-toast[data-kind="error"]').allTextContents(), { timeout: 30_000 }).toContainEqual(
        expect.stringMatching(/^恢复系统代理失败：/),
      );
      await expect.poll(() => toast.count(), { timeout: 30_000 }).toBe(1);
      expect(await toast.textContent()).toBe("网络设置待恢复恢复网络设置");
      expect(await kernelRunning()).toBe(false);
      expect(await backend.bridge.call("system_proxy_status")).toMatchObject({ active: true, recovery: true, conflict: false });
      await toast.getByRole("button", { name: "恢复网络设置" }).click();
    } finally {
      writeFileSync(control, JSON.stringify(delays));
      await holder.stop();
    }
    await expect.poll(() => page.getByTestId("proxy-recovery").count(), { timeout: 30_000 }).toBe(0);
    expect(await backend.bridge.call("system_proxy_status")).toMatchObject({ active: false, recovery: false, conflict: false });
    await expect.poll(() => page.locator('.notice-toast[data-kind="success"]').last().textContent(), { timeout: 30_000 }).toBe("原网络设置已恢复");
  });

  it("connects anew with the saved route mode when the power goes on after a mode change", async () => {
    const { page } = opened;
    // A fresh page starts the kernel ahead again, with neither system proxy nor TUN and with the
    // configuration of that moment.
    await page.reload();
    await expect.poll(kernelRunning, { timeout: 30_000, message: failedCommands.join("\n") }).toBe(true);
    expect(await proxyActive()).toBe(false);
    const sent: string[] = [];
    const record = (request: { url(): string }) => {
      if (request.url().startsWith("http://ipc.localhost/")) sent.push(request.url().slice("http://ipc.localhost/".length));
    };
    page.on("request", record);
    try {
      const menu = page.getByTestId("route-mode");
      await expect.poll(() => menu.getAttribute("aria-label"), { timeout: 15_000 }).toBe("切换分流模式：规则模式");
      await menu.press("Enter");
      await page.getByRole("menuitemcheckbox", { name: "全局代理" }).press("Enter");
      await expect.poll(() => menu.getAttribute("aria-label"), { timeout: 15_000 }).toBe("切换分流模式：全局代理");
      await expect.poll(() => power().isEnabled(), { timeout: 15_000 }).toBe(true);
      await power().click();
      await expect.poll(status, { timeout: 30_000, message: failedCommands.join("\n") }).toBe("闪电加速中");
      await expect.poll(proxyActive).toBe(true);
      // A full connect builds the kernel's configuration from the saved settings; a mode switch
      // would only have set the proxy.
      expect(sent.filter((command) => command === "node_connect" || command === "connection_mode_set")).toEqual(["node_connect"]);
    } finally {
      page.off("request", record);
    }
    await power().click();
    await expect.poll(status, { timeout: 30_000 }).toBe("未连接");
    await expect.poll(proxyActive).toBe(false);
  });

  it("reported no console error", () => {
    expect(consoleProblems).toEqual([]);
  });
});
