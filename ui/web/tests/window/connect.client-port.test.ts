// The main connection flow once more in the real program window under WebDriver: the test build
// of the program talks to its own operator stand-in, the demo account signs in through the
// sign-in screen, the page refreshes the account's lines from the stand-in, and the user connects
// with the power button, sends traffic through the kernel, switches line and turns the system
// proxy off again, which restores the proxy values the user had.
import { By, until, type WebDriver, type WebElement } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { downloadThrough, streamingOrigin } from "../harness/traffic";
import { pageCommand, SESSION_HOOK_LIMIT_MS, startProgramWindow, type ProgramWindow } from "../harness/window";

const HTTP_LINE = "🇭🇰 香港 01 | HTTP";
const SOCKS_LINE = "🇯🇵 日本 01 | SOCKS5";
// As the picker and the capsule show them: the flag picture stands for the flag emoji.
const shown = (name: string) => name.replace(/^\p{RI}{2}\s*/u, "");
const LIMIT_MS = 30_000;
// The port the client's kernel listens on.
const CLIENT_PORT = 18888;


describe("connecting in the program's window", () => {
  let program: ProgramWindow;
  let session: WebDriver;

  const command = <T>(name: string, args: Record<string, unknown> = {}) => pageCommand<T>(session, name, args);
  const byTestId = (id: string) => By.css(`[data-testid="${id}"]`);
  const textOf = async (id: string) =>
    String(await session.executeScript(`return document.querySelector('[data-testid="${id}"]')?.textContent ?? ""`));
  const waitText = async (id: string, expected: string | RegExp) => {
    let last = "";
    await session.wait(async () => {
      try {
        last = await textOf(id);
        return typeof expected === "string" ? last === expected : expected.test(last);
      } catch (error) {
        last = String(error);
        return false;
      }
    }, LIMIT_MS).catch(() => {
      throw new Error(`${id} never showed ${String(expected)}; last: ${last}`);
    });
  };
  // A row's button is disabled while the client is busy (its start-up kernel, a connect), and a
  // choice made then would be ignored, so the test waits for it as a user waits.
  const rowButton = async (id: string): Promise<WebElement> => {
    const button = await session.wait(until.elementLocated(By.css(`[data-testid=route-row][data-line-id="${id}"] button[data-row]`)), LIMIT_MS);
    await session.wait(until.elementIsEnabled(button), LIMIT_MS, `the row of ${id} enabled`);
    return button;
  };
  const openPicker = async () => {
    await (await session.findElement(byTestId("route-capsule"))).click();
    await session.wait(until.elementLocated(byTestId("route-picker")), LIMIT_MS);
  };
  const power = () => session.findElement(byTestId("power-button"));

  beforeAll(async () => {
    program = await startProgramWindow({ accountLines: true });
    session = program.session;
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    if (session) await command("core_stop").catch(() => undefined);
    await program?.stop();
  });

  it("takes the account's lines from the stand-in at sign-in, connects with the power button, carries traffic, switches line and restores the proxy", async () => {
    await session.wait(until.elementLocated(byTestId("home-page")), LIMIT_MS);
    // The sign-in refreshes the account's lines from the stand-in; the store then starts the
    // kernel for the selected line (automatic) without taking over the system proxy.
    let lines: { id: string; name: string }[] = [];
    await session.wait(async () => {
      lines = await command<{ id: string; name: string }[]>("nodes_list");
      return lines.some((line) => line.name === HTTP_LINE);
    }, 60_000, "the account's lines from the stand-in");
    const idOf = (name: string) => lines.find((line) => line.name === name)!.id;
    expect(lines.some((line) => /^(剩余流量|套餐到期)/.test(line.name))).toBe(false);
    const userProxy = await command<unknown>("system_proxy_status");
    await waitText("route-name", /^(自动选择|Automatic|Автовыбор)$/);
    await session.wait(async () => (await command<{ runtime: { running: boolean } }>("connection_state")).runtime.running, LIMIT_MS, "the start-up kernel");
    expect((await command<{ active: boolean }>("system_proxy_status")).active).toBe(false);

    await openPicker();
    const flag = await session.findElement(By.css(`[data-testid=route-row][data-line-id="${idOf(HTTP_LINE)}"] img.country-flag`));
    expect(await flag.getAttribute("src")).toMatch(/\/flags\/HK\.webp$/);
    await session.wait(async () => (await session.executeScript("return arguments[0].naturalWidth", flag)) as number > 0, LIMIT_MS, "flag picture loaded");

    await (await rowButton(idOf(HTTP_LINE))).click();
    await waitText("route-name", shown(HTTP_LINE));
    await session.wait(async () => (await command<{ id: string } | null>("node_current"))?.id === idOf(HTTP_LINE), LIMIT_MS, "the http line current");

    await session.wait(async () => await (await power()).isEnabled(), LIMIT_MS, "power enabled to connect");
    await (await power()).click();
    await session.wait(async () => (await (await power()).getAttribute("data-on")) === "true", LIMIT_MS, "power on");
    await session.wait(async () => (await command<{ active: boolean }>("system_proxy_status")).active, LIMIT_MS, "system proxy on");
    // Traffic through the kernel on the client's port.
    const origin = await streamingOrigin();
    try {
      const download = await downloadThrough(CLIENT_PORT, "127.0.0.1", origin.port);
      let received = 0;
      download.on("data", (chunk: Buffer) => (received += chunk.length));
      await session.wait(async () => received > 64 * 1024, LIMIT_MS, "bytes through the kernel");
      download.destroy();
    } finally {
      origin.server.closeAllConnections();
      await new Promise((resolve) => origin.server.close(resolve));
    }

    await openPicker();
    await (await rowButton(idOf(SOCKS_LINE))).click();
    await waitText("route-name", shown(SOCKS_LINE));
    await session.wait(async () => (await command<{ id: string } | null>("node_current"))?.id === idOf(SOCKS_LINE), LIMIT_MS, "the socks line current");
    expect((await command<{ active: boolean }>("system_proxy_status")).active).toBe(true);

    await session.wait(async () => await (await power()).isEnabled(), LIMIT_MS, "power enabled to disconnect");
    await (await power()).click();
    await session.wait(async () => (await (await power()).getAttribute("data-on")) === "false", LIMIT_MS, "power off");
    await session.wait(async () => !(await command<{ active: boolean }>("system_proxy_status")).active, LIMIT_MS, "system proxy off");
    expect(await command<unknown>("system_proxy_status")).toEqual(userProxy);
  }, 180_000);
});
