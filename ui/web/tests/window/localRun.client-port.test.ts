// The local run end to end in the real program window: the program started as scripts/run starts
// it (its resources, the operator stand-in's options and the client's options from
// scripts/local-run.sh, the stand-in on the build's default origin; only "--automation" added so
// WebDriver can drive it). The release it is offered at start downloads from the stand-in,
// verifies and starts the installer stand-in; then, signed in, the home page shows the
// advertisements, the support chat connects, TUN connects through the background service
// stand-in and a stop from the tray is reported as the user's; in English the tray's quit item
// names the product as the window does, and quits.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { translate } from "../../src/i18n/translate";
import { builtProgram, installerRecords, startOperator, UPDATE_FIXTURES_DIR, type OperatorStandIn } from "../harness/backend";
import { buildOrigin, holdPortLock, installLocalRunResources, localRunClientArguments, localRunOperatorArguments } from "../harness/localRun";
import type { Started } from "../harness/processes";
import {
  chooseLanguage,
  clickSidebarEntry,
  pageCommand,
  SESSION_HOOK_LIMIT_MS,
  signInThroughScreen,
  startWindowDriver,
  waitInPage,
  type WindowDriver,
} from "../harness/window";

const LIMIT_MS = 60_000;
// The client's proxy port and the port of the build's operator origin are fixed, as in the local
// run: tests and local runs on this machine take turns on them.
const CLIENT_PORT = 18888;
const LOCK_LIMIT_MS = 10 * 60_000;

describe("the local run in the program's window", () => {
  const locks: Started[] = [];
  let operator: OperatorStandIn;
  let driver: WindowDriver;
  let session: WebDriver;
  let args: string[];
  let recordDir: string | undefined;
  let record: string;

  const waitFor = <T>(script: string, done: (value: T) => boolean, what: string) => waitInPage<T>(session, script, done, what, LIMIT_MS);
  // A text as the page shows it, in the page's language.
  const shown = async (text: string) => translate(text, (await session.executeScript("return document.documentElement.lang")) as Language);
  // Clicks the button of the open dialog whose text is `label` in the page's language, once there
  // is one that can be clicked.
  const clickDialogButton = async (label: string) => {
    const text = await shown(label);
    await waitFor<boolean>(
      `const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);
       button?.click();
       return button !== undefined;`,
      (clicked) => clicked,
      `the dialog's button ${text}`,
    );
  };
  const records = () => installerRecords(record);
  // A tray label in the page's language: the tray carries its own three.
  const trayText = async (zh: string, en: string, ru: string) =>
    ({ en, ru })[(await session.executeScript("return document.documentElement.lang")) as string] ?? zh;
  const clickTray = async (...labels: string[]) => {
    const clicked = await driver.run(builtProgram("app/corvane_tray_click"), labels);
    expect(clicked.code, clicked.output).toBe(0);
  };

  beforeAll(async () => {
    const origin = buildOrigin();
    locks.push(await holdPortLock(CLIENT_PORT, LOCK_LIMIT_MS));
    locks.push(await holdPortLock(Number(new URL(origin).port), LOCK_LIMIT_MS));
    operator = await startOperator({ port: Number(new URL(origin).port), args: localRunOperatorArguments() });
    expect(operator.origin).toBe(origin);
    // The update installer stand-in notes its starts here, as in run/installer.jsonl.
    recordDir = mkdtempSync(join(tmpdir(), "corvane-installer-record-"));
    record = join(recordDir, "installer.jsonl");
    driver = await startWindowDriver({ CORVANE_INSTALLER_RECORD: record });
    installLocalRunResources(driver.env.CORVANE_RESOURCES_DIR!);
    args = ["--automation", ...localRunClientArguments(origin, operator.dir)];
    session = await driver.session(builtProgram("app/corvane_desktop_automation"), args);
  }, SESSION_HOOK_LIMIT_MS + 2 * LOCK_LIMIT_MS);

  afterAll(async () => {
    if (session) await pageCommand(session, "core_stop").catch(() => undefined);
    if (driver) {
      await driver.run(join(driver.env.CORVANE_RESOURCES_DIR!, "windows-tun", "pelk-service-uninstall.exe"), []);
      await driver.stop();
    }
    await operator?.stop();
    for (const lock of locks.reverse()) await lock.stop();
    if (recordDir) rmSync(recordDir, { recursive: true, force: true });
  });

  it("installs the release it is offered at start from the stand-in", async () => {
    await waitFor<string>("return document.querySelector('[role=dialog]')?.textContent ?? ''", (text) => text.includes("v3.0.4"), "the offer of 3.0.4");
    await clickDialogButton("立即更新");
    const verified = await shown("签名校验通过，安装时会断开连接并重启客户端。");
    await waitFor<string>("return document.querySelector('[role=dialog]')?.textContent ?? ''", (text) => text.includes(verified), "the package downloaded and verified");
    await clickDialogButton("安装并重启");
    expect(await driver.programEnded(LIMIT_MS)).toBe(true);
    const [started] = records();
    expect(started?.program.endsWith("岚帆加速器-3.0.4-installer.exe")).toBe(true);
    expect(readFileSync(started!.program).equals(readFileSync(join(UPDATE_FIXTURES_DIR, "installer.exe")))).toBe(true);
  }, 3 * LIMIT_MS);

  it("shows the advertisements, connects the support chat, connects TUN through the service and stops it from the tray as the user's stop", async () => {
    session = await driver.session(builtProgram("app/corvane_desktop_automation"), args);
    // The downloaded package is offered again; the user goes on without it.
    await clickDialogButton("稍后再说");
    await signInThroughScreen(session);

    await waitFor<number>(
      "return [...document.querySelectorAll('[data-testid=advertisement] img')].filter((img) => img.complete && img.naturalWidth > 0).length",
      (drawn) => drawn > 0,
      "an advertisement's picture drawn",
    );

    await clickSidebarEntry(session, await shown("联系客服"), LIMIT_MS);
    await waitFor<string>("return document.querySelector('[data-testid=support-page]')?.getAttribute('data-status') ?? ''", (s) => s === "已连接", "the chat connected");
    await clickSidebarEntry(session, await shown("加速"), LIMIT_MS);

    // Every toast the page shows from here on.
    await session.executeScript(`
      window.__toastsSeen = [];
      const take = () => {
        for (const node of document.querySelectorAll(".notice-toast")) {
          const text = node.textContent;
          if (!window.__toastsSeen.includes(text)) window.__toastsSeen.push(text);
        }
      };
      new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
    `);
    // The sign-in refreshed the account's lines and started the kernel for the automatic choice.
    await session.wait(
      async () => (await pageCommand<{ runtime: { running: boolean } }>(session, "connection_state")).runtime.running,
      LIMIT_MS,
      "the start-up kernel",
    );
    await clickTray(await trayText("TUN 模式", "TUN mode", "Режим TUN"));
    await session.wait(
      async () => {
        const state = await pageCommand<{ runtime: { running: boolean; serviceHosted?: boolean } }>(session, "connection_state");
        return state.runtime.running && state.runtime.serviceHosted === true;
      },
      2 * LIMIT_MS,
      "TUN through the background service",
    );
    expect((await pageCommand<{ state: string }>(session, "tun_service_status")).state).toBe("ready");

    // The tray enables its stop item when its own status pass, once a second, finds the kernel the
    // page already reports; the user presses it once it is enabled.
    await clickTray("--when-enabled", await trayText("代理", "Proxy", "Прокси"), await trayText("断开连接", "Disconnect", "Отключиться"));
    const userStop = await shown("已断开，代理已恢复");
    await waitFor<string[]>("return window.__toastsSeen", (seen) => seen.includes(userStop), "the user's stop reported");
    await session.wait(async () => !(await pageCommand<{ runtime: { running: boolean } }>(session, "connection_state")).runtime.running, LIMIT_MS, "the kernel stopped");
    // A poll after the stop says nothing more.
    await new Promise((resolve) => setTimeout(resolve, 3_000));
    expect(await session.executeScript("return window.__toastsSeen")).not.toContain(await shown("连接已停止，请查看日志"));
  }, 6 * LIMIT_MS);

  it("names the product in the tray's quit item as the window does, in English, and quits from it", async () => {
    await chooseLanguage(session, "en", LIMIT_MS);
    const brand = await waitFor<string>("return document.querySelector('[data-testid=brand-name]')?.textContent ?? ''", (text) => text !== "", "the brand");
    expect(brand).toBe(translate("岚帆加速器", "en"));
    await clickTray(`Quit ${brand}`);
    expect(await driver.programEnded(LIMIT_MS)).toBe(true);
  }, 3 * LIMIT_MS);
});
