// The support entry's unread count in chromium against the real backend and the operator
// stand-in: a staff reply is counted on the entry, and opening the chat with the whole
// conversation on screen clears the count as soon as the page has sent its read mark, while the
// operator is still working on the answer; the count stays clear once it has answered.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

const WAIT_MS = 60_000;
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: WAIT_MS, interval: 200 });
const MARK_PATH = "/api/client/support/read";
// Long enough that the count must have cleared before the answer, short of the backend's limit.
const MARK_DELAY_MS = 12_000;

interface Logged {
  method: string;
  path: string;
  status?: number | null;
}

describe("the support unread count against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
  });

  afterAll(() => closeMainPage({ backend, opened }));

  it("clears as soon as the chat has sent its read mark for a conversation on screen", { timeout: 4 * WAIT_MS }, async () => {
    const { page } = opened;
    await operatorAdmin(backend.operator, "POST", "/support/reply", { email: "demo@lanfan.example", body: "您好，问题已处理" });
    const entry = page.getByTestId("support-unread");
    await poll(() => entry.count()).toBe(1);

    await operatorAdmin(backend.operator, "DELETE", "/requests");
    await operatorAdmin(backend.operator, "POST", "/faults", { path: MARK_PATH, method: "POST", delayMs: MARK_DELAY_MS, times: 1 });
    await page.getByTestId("sidebar").getByRole("button", { name: "联系客服" }).click();
    await page.locator('[data-testid=support-page][data-status="已连接"]').waitFor({ timeout: WAIT_MS });
    await poll(() => entry.count()).toBe(0);
    // The mark reaches the operator (it travels through the backend after the page has sent it),
    // which has not answered it yet.
    const marks = async () => (await operatorAdmin<Logged[]>(backend.operator, "GET", "/requests")).filter((r) => r.method === "POST" && r.path === MARK_PATH);
    await poll(async () => (await marks()).length).toBeGreaterThan(0);
    expect((await marks())[0]!.status ?? null).toBeNull();

    // Once answered, the operator's count agrees, and the entry stays clear.
    await poll(async () => (await marks())[0]?.status).toBe(200);
    const { unread } = await backend.bridge.call<{ unread: number }>("account_request", { action: "support-read" });
    expect(unread).toBe(0);
    expect(await entry.count()).toBe(0);
  });
});
