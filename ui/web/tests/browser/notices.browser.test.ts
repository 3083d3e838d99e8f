// Notices and desktop notifications in chromium against the real backend and the operator
// stand-in: a notice the operator publishes reaches the desktop (the test bridge's shell records
// it) and the notices centre over the support socket; a click on its notification opens it there
// and reading it lowers the bell's count; a dropped socket comes back and catches up on what it
// missed; a staff reply is announced as a support notification and counted on the support entry.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

// Waits end on the state; the limit only keeps a broken run from hanging. A test has room for
// several waits, so that the one that runs out is the one reported.
const WAIT_MS = 60_000;
const TEST = { timeout: 4 * WAIT_MS };
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: WAIT_MS, interval: 200 });

interface Shown {
  texts: string[];
  clicks: { label: string; extra: { messageId?: string; target?: { screen?: string; noticeId?: number } } }[];
}

describe("notices and desktop notifications against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  const shown = () => backend.bridge.call<Shown>("test.notifications");
  const clickIndexOf = async (messageId: string) => (await shown()).clicks.findIndex((c) => c.extra.messageId === messageId);
  const openSockets = async () => (await operatorAdmin<{ open: number }>(backend.operator, "GET", "/support/sockets")).open;
  // A signed-in page holds two: the notification hub's and the support chat's.
  const PAGE_SOCKETS = 2;
  const bell = () => opened.page.getByTestId("notices-button").getAttribute("aria-label");
  const publish = (title: string, body: string) =>
    operatorAdmin<number>(backend.operator, "POST", "/notices", { kind: "announcement", title, body });

  it("brings a published notice to the desktop and the notices centre, and lowers the count as it is read", TEST, async () => {
    const { page } = opened;
    // The demo account's three unread notices are announced once, on the first refresh.
    await poll(async () => (await shown()).clicks.length).toBe(3);
    await poll(bell).toBe("消息通知 · 3 条未读");
    await poll(openSockets).toBe(PAGE_SOCKETS);

    const id = await publish("岚帆加速器 · 新功能", "<b>新版本</b>已经上线");
    await poll(() => clickIndexOf(`campaign:${id}`)).toBeGreaterThanOrEqual(0);
    const { texts, clicks } = await shown();
    const index = await clickIndexOf(`campaign:${id}`);
    expect(clicks[index]).toMatchObject({ label: "main", extra: { target: { screen: "notifications", noticeId: id } } });
    expect(texts).toContain("岚帆加速器\n新功能\n新版本已经上线");
    await poll(bell).toBe("消息通知 · 4 条未读");

    // A click on the notification opens the notice, which marks it read.
    await backend.bridge.call("test.click_notification", { index });
    const dialog = page.getByTestId("notices-dialog");
    await poll(() => page.locator(".messages-reading").textContent()).toContain("新版本已经上线");
    await poll(bell).toBe("消息通知 · 3 条未读");
    const notices = await backend.bridge.call<{ id: number; is_read: boolean }[]>("account_request", { action: "notifications" });
    expect(notices.find((n) => n.id === id)?.is_read).toBe(true);

    await dialog.getByTestId("notices-back").click();
    await dialog.getByTestId("notices-back").click();
    await dialog.getByRole("button", { name: "全部标为已读" }).click();
    await poll(bell).toBe("消息通知 · 暂无未读");
    await dialog.getByRole("button", { name: "关闭消息" }).click();
    await poll(() => dialog.count()).toBe(0);
    // Nothing already announced is announced again.
    expect((await shown()).clicks).toHaveLength(4);
  });

  it("reconnects a dropped socket, catches up on what it missed, and announces staff replies", TEST, async () => {
    await poll(openSockets).toBe(PAGE_SOCKETS);
    await operatorAdmin(backend.operator, "POST", "/support/sockets", { refusing: true, close: { code: 1001, reason: "restart" } });
    const missed = await publish("维护完成", "线路已恢复");
    expect(await openSockets()).toBe(0);
    await operatorAdmin(backend.operator, "POST", "/support/sockets", { refusing: false });

    await poll(openSockets).toBe(PAGE_SOCKETS);
    await poll(() => clickIndexOf(`campaign:${missed}`)).toBeGreaterThanOrEqual(0);
    await poll(bell).toBe("消息通知 · 1 条未读");

    await operatorAdmin(backend.operator, "POST", "/support/reply", { email: "demo@lanfan.example", body: "您好，<i>问题已处理</i>" });
    await poll(async () => (await shown()).texts).toContain("岚帆加速器\n客服消息\n您好，问题已处理");
    const support = (await shown()).clicks.find((c) => c.extra.messageId === "support");
    expect(support?.extra.target).toEqual({ screen: "support" });
    // The support entry counts what the operator counts as unread, the new reply included.
    const { unread } = await backend.bridge.call<{ unread: number }>("account_request", { action: "support-read" });
    expect(unread).toBeGreaterThan(0);
    const entry = opened.page.getByTestId("support-unread");
    await poll(() => entry.textContent()).toBe(String(unread));
    expect(await entry.getAttribute("aria-label")).toBe(`客服未读消息 ${unread} 条`);
  });
});
