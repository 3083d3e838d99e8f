// Reading the support chat in chromium against the real backend and the operator stand-in: a
// picture waiting in the tray grows out of its thumbnail into the preview and shrinks back (and
// stands still under reduced motion), the list keeps what is being read while a preview is open
// and right after it closes, and the toolbar gives way to the conversation while one shows.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";

// Waits end on the state; the limit only keeps a broken run from hanging.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 45_000, interval: 100 });
const EMAIL = "demo@lanfan.example";

// Every animation the page starts from now on, with its length and end state.
const RECORD_MOTION = () => {
  const w = window as unknown as { __motions?: { duration: unknown; last: unknown }[] };
  if (w.__motions) return;
  w.__motions = [];
  const original = Element.prototype.animate;
  Element.prototype.animate = function (keyframes, options) {
    const frames = Array.isArray(keyframes) ? keyframes : [];
    w.__motions!.push({ duration: typeof options === "object" ? options.duration : options, last: frames.at(-1)?.transform });
    return original.call(this, keyframes, options);
  };
};

// A small blue JPEG, drawn by the browser itself, as base64.
const BLUE_JPEG = () => {
  const canvas = document.createElement("canvas");
  canvas.width = 24;
  canvas.height = 16;
  const context = canvas.getContext("2d")!;
  context.fillStyle = "#2f6feb";
  context.fillRect(0, 0, 24, 16);
  return canvas.toDataURL("image/jpeg", 0.9).split(",")[1]!;
};

// The message first in view in the list and its offset from the list's top.
const FIRST_IN_VIEW = () => {
  const list = document.querySelector<HTMLElement>("[data-testid=support-list]")!;
  const top = list.getBoundingClientRect().top;
  for (const item of list.querySelectorAll<HTMLElement>("[data-message-id]")) {
    const rect = item.getBoundingClientRect();
    if (rect.bottom > top) return { id: Number(item.dataset.messageId), offset: Math.round(rect.top - top) };
  }
  return null;
};

describe("reading the support chat", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let files: string;

  const page = () => opened.page;
  const reply = (body: string) => operatorAdmin(backend.operator, "POST", "/support/reply", { email: EMAIL, body });
  const preview = () => page().getByTestId("support-preview");
  const card = () => page().getByTestId("attachment-card").last();
  const trayPicture = () => page().getByRole("button", { name: "查看待发送图片" });
  const messageCount = () => page().getByTestId("support-message").count();
  const motions = () => page().evaluate(() => (window as unknown as { __motions: { duration: unknown; last: unknown }[] }).__motions);

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
    files = mkdtempSync(join(tmpdir(), "corvane-support-reading-"));
    // A conversation longer than the list, with a text file from the staff near its end.
    for (let i = 1; i <= 12; i++) await reply(`第 ${i} 条说明`);
    const text = Buffer.from("线路 香港 01\n延迟 48 ms\n").toString("base64");
    await operatorAdmin(backend.operator, "POST", "/support/attachment", { email: EMAIL, name: "诊断.txt", data: text, contentType: "text/plain" });
    await reply("诊断结果在上面");
    await page().evaluate(RECORD_MOTION);
    await page().getByTestId("sidebar").getByRole("button", { name: "联系客服" }).click();
    await page().locator('[data-testid="support-page"][data-status="已连接"]').waitFor({ timeout: 60_000 });
    await card().waitFor({ timeout: 60_000 });
  }, 180_000);

  afterAll(async () => {
    await closeMainPage({ backend, opened });
    if (files) rmSync(files, { recursive: true, force: true });
  });

  it("grows a picture out of its tray thumbnail and shrinks it back, and keeps still under reduced motion", { timeout: 150_000 }, async () => {
    const path = join(files, "截图.jpg");
    writeFileSync(path, Buffer.from(await page().evaluate(BLUE_JPEG), "base64"));
    await backend.bridge.call("test.answer_open_dialogs", { paths: [path] });
    await page().getByTestId("support-attach").click();
    await page().getByRole("menuitem", { name: "添加图片" }).click();
    await trayPicture().waitFor({ timeout: 45_000 });

    await trayPicture().click();
    await poll(() => preview().getAttribute("data-kind")).toBe("image");
    await poll(async () => (await motions()).map((m) => [m.duration, m.last])).toEqual([[160, "none"]]);
    await page().keyboard.press("Escape");
    await poll(() => preview().count()).toBe(0);
    expect((await motions()).map((m) => m.duration)).toEqual([160, 180]);

    await page().emulateMedia({ reducedMotion: "reduce" });
    try {
      await page().evaluate(() => void (window as unknown as { __motions: unknown[] }).__motions.splice(0));
      await trayPicture().click();
      await poll(() => preview().locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(24);
      // Shown in full at once: its frame is opaque and nothing runs on it.
      await poll(() => preview().locator(".support-video-frame").evaluate((frame) => getComputedStyle(frame).opacity)).toBe("1");
      expect(await page().evaluate(() => document.getAnimations().length)).toBe(0);
      await page().keyboard.press("Escape");
      await poll(() => preview().count()).toBe(0);
      expect(await motions()).toEqual([]);
    } finally {
      await page().emulateMedia({ reducedMotion: "no-preference" });
    }
    await page().getByRole("button", { name: "移除待发送图片" }).click();
    await poll(() => page().getByTestId("support-tray").count()).toBe(0);
  });

  it("keeps what is being read while a preview is open and after it closes", { timeout: 150_000 }, async () => {
    // The list stands at its bottom, where new messages would pull it.
    const before = await page().evaluate(FIRST_IN_VIEW);
    expect(before).not.toBeNull();
    await card().click();
    await poll(() => preview().getAttribute("data-kind")).toBe("text");

    const count = await messageCount();
    for (const body of ["还有一个问题", "请稍等", "我们正在查看"]) await reply(body);
    await poll(messageCount).toBe(count + 3);
    // A shorter window makes a shorter list.
    const listHeight = () => page().getByTestId("support-list").evaluate((list) => list.clientHeight);
    const tall = await listHeight();
    const size = page().viewportSize()!;
    await page().setViewportSize({ width: size.width, height: size.height - 80 });
    await poll(listHeight).toBeLessThan(tall);
    expect(await page().evaluate(FIRST_IN_VIEW)).toEqual(before);

    await page().keyboard.press("Escape");
    await poll(() => preview().count()).toBe(0);
    expect(await page().evaluate(FIRST_IN_VIEW)).toEqual(before);
    await page().setViewportSize(size);
  });

  it("hides the toolbar while the conversation shows and brings it back when the conversation ends", { timeout: 150_000 }, async () => {
    await poll(() => page().getByTestId("support-header").count()).toBe(1);
    expect(await page().getByTestId("toolbar").count()).toBe(0);
    expect(await page().locator("main.support-main").count()).toBe(1);

    await page().getByTestId("sidebar").getByRole("button", { name: "加速" }).click();
    await poll(() => page().getByTestId("toolbar").count()).toBe(1);
    await page().getByTestId("sidebar").getByRole("button", { name: "联系客服" }).click();
    await poll(() => page().getByTestId("toolbar").count()).toBe(0);

    await page().getByTestId("support-end").click();
    await poll(() => page().getByTestId("support-welcome").count()).toBe(1);
    expect(await page().getByTestId("toolbar").count()).toBe(1);
    // The staff's next message opens a conversation again.
    await reply("您好，还需要帮助吗？");
    await poll(() => page().getByTestId("toolbar").count()).toBe(0);
  });
});
