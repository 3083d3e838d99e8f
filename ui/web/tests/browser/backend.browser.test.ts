// The built page in chromium against the real backend: the test bridge runs the program's own
// services, the account commands talk to the operator stand-in, and backend events reach the
// page through the bridge's event stream.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO_ACCOUNT, startBackend, type Backend } from "../harness/backend";
import { openPage, recordEventsScript, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { groupAlive } from "../harness/processes";

describe("built page against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  const consoleProblems: string[] = [];

  beforeAll(async () => {
    backend = await startBackend();
    // Signed in, the page holds the operator's support socket, whose certificate is the stand-in's.
    opened = await openPage(pageOptionsFor(backend));
    opened.page.on("console", (message) => {
      const fromBridge = message.location().url.startsWith("http://ipc.localhost/");
      if (message.type() === "error" && !fromBridge) consoleProblems.push(message.text());
    });
    opened.page.on("pageerror", (error) => consoleProblems.push(String(error)));
  });

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  // A command sent the way the page's bridge sends it, from the page's own origin.
  const fromPage = (command: string, args: Record<string, unknown>) =>
    opened.page.evaluate(
      async ([name, body]) => {
        const response = await fetch(`http://ipc.localhost/${encodeURIComponent(name)}`, {
          method: "POST",
          body: JSON.stringify(body),
        });
        return { status: response.status, text: await response.text() };
      },
      [command, args] as const,
    );

  it("shows the version the backend's desktop_status answers", async () => {
    const status = await backend.bridge.call<{ version: string }>("desktop_status");
    await opened.page.goto(`${opened.origin}/`);
    await opened.page.getByTestId("open-settings").click();
    await expect.poll(() => opened.page.getByTestId("version").textContent()).toBe(status.version);
    expect(status.version).toBe("3.0.3");
  });

  it("signs the demo account in at the operator stand-in through the bridge", async () => {
    const wrong = await fromPage("account_request", {
      action: "login",
      payload: { email: DEMO_ACCOUNT.email, password: "not-the-password" },
    });
    expect(wrong.status).toBe(400);
    expect(wrong.text).not.toBe("");

    const signedIn = await fromPage("account_request", { action: "login", payload: DEMO_ACCOUNT });
    expect(signedIn.status, signedIn.text).toBe(200);
    expect(JSON.parse(signedIn.text)).toMatchObject({ authenticated: true });

    const me = await fromPage("account_request", { action: "me", payload: {} });
    expect(me.status, me.text).toBe(200);
    expect(JSON.parse(me.text)).toMatchObject({ email: DEMO_ACCOUNT.email });
    expect(me.text).not.toContain("access_token");
  });

  it("delivers a backend event to the page: the tray action of a chosen tray item", async () => {
    expect(await opened.page.evaluate(recordEventsScript())).toBe(true);
    await expect.poll(() => backend.bridge.call<number>("test.open_streams", { window: "main" })).toBeGreaterThan(0);
    await backend.bridge.call("test.choose_menu", { id: "dashboard" });
    await expect
      .poll(() => opened.page.evaluate(() => (window as unknown as { __seenEvents: unknown[] }).__seenEvents))
      .toContainEqual({ event: "corvane-tray-action", payload: "dashboard" });
  });

  it("loops the page's own window events back through the shell commands", async () => {
    const emitted = await fromPage("shell.event.emit", { event: "support-menu-ping", payload: { n: 1 } });
    expect(emitted.status, emitted.text).toBe(200);
    await expect
      .poll(() => opened.page.evaluate(() => (window as unknown as { __seenEvents: unknown[] }).__seenEvents))
      .toContainEqual({ event: "support-menu-ping", payload: { n: 1 } });
    const refused = await fromPage("shell.clipboard.write_text", { text: "x" });
    expect(refused.status).not.toBe(200);
  });

  it("refuses an argument nested deeper than the JSON limit where it arrives, and keeps serving", async () => {
    // `levels` open brackets in all: the argument object and the arrays inside its `push`.
    const nested = (levels: number) => `{"push":${"[".repeat(levels - 1)}1${"]".repeat(levels - 1)}}`;
    const send = async (command: string, body: string) => {
      const response = await fetch(`${backend.bridge.url}/${command}`, { method: "POST", body });
      return { status: response.status, text: await response.text() };
    };
    const atLimit = await send("notification_send", nested(128));
    expect(atLimit.text).not.toContain("nested deeper");
    for (const [command, levels] of [["notification_send", 129], ["notification_send", 80_000], ["account_request", 80_000]] as const) {
      const refused = await send(command, nested(levels));
      expect(refused).toEqual({ status: 400, text: `invalid arguments for command \`${command}\`: nested deeper than 128 levels` });
    }
    expect(groupAlive(backend.bridge.pid)).toBe(true);
    expect((await backend.bridge.call<{ version: string }>("desktop_status")).version).toBe("3.0.3");
  });

  it("reported no console error", () => {
    expect(consoleProblems).toEqual([]);
  });

  it("stops the bridge and the stand-in with every process and folder they had", async () => {
    const { operator, bridge } = backend;
    expect(groupAlive(bridge.pid) && groupAlive(operator.pid)).toBe(true);
    await backend.stop();
    expect([groupAlive(bridge.pid), groupAlive(operator.pid)]).toEqual([false, false]);
    expect([existsSync(bridge.root), existsSync(operator.dir)]).toEqual([false, false]);
  });
});
