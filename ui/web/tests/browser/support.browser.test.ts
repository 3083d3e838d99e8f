// The support chat in chromium against the real backend and the operator stand-in's support
// socket: a message reaches the scripted staff member and its answer comes back; a picture and a
// PDF chosen in the file dialog are uploaded, shown and previewed under the program's policy, and a
// chosen video waits in the tray as a still of its first frame; a socket dropped before the echo
// of a message loses nothing and doubles nothing; a revoked device ends the chat and signs out.
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { operatorAdmin, type Backend } from "../harness/backend";
import type { OpenedPage } from "../harness/chromium";
import { closeMainPage, openMainPage } from "../harness/mainPage";
import { onePagePdf } from "./fixtures/pdf";

// Waits end on the state; the limit only keeps a broken run from hanging.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 45_000, interval: 200 });

// A small JPEG, drawn by the browser itself.
async function redSquareJpeg(page: OpenedPage["page"]): Promise<Buffer> {
  const url = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 8;
    canvas.height = 8;
    const context = canvas.getContext("2d")!;
    context.fillStyle = "#dc1e1e";
    context.fillRect(0, 0, 8, 8);
    return canvas.toDataURL("image/jpeg", 0.9);
  });
  return Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
}

describe("the support chat against the operator's support socket", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let files: string;
  const errors: string[] = [];

  beforeAll(async () => {
    ({ backend, opened } = await openMainPage());
    files = mkdtempSync(join(tmpdir(), "corvane-support-files-"));
    opened.page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await opened.page.getByTestId("sidebar").getByRole("button", { name: "联系客服" }).click();
    await opened.page.locator('[data-testid="support-page"][data-status="已连接"]').waitFor({ timeout: 60_000 });
  });

  afterAll(async () => {
    await closeMainPage({ backend, opened });
    if (files) rmSync(files, { recursive: true, force: true });
  });

  const page = () => opened.page;
  const bodies = () => page().getByTestId("support-message-body").allTextContents();
  const stored = async (body: string) =>
    ((await backend.bridge.call<{ body: string }[]>("account_request", { action: "support-messages" })) ?? []).filter((m) => m.body === body).length;

  const send = async (text: string) => {
    await page().getByTestId("support-input").fill(text);
    await page().getByTestId("support-input").press("Enter");
  };

  const choose = async (menuItem: string, path: string) => {
    await backend.bridge.call("test.answer_open_dialogs", { paths: [path] });
    await page().getByTestId("support-attach").click();
    await page().getByRole("menuitem", { name: menuItem }).click();
    await poll(() => page().getByTestId("support-tray").locator("li").count()).toBe(1);
  };
  const sendTray = async () => {
    await page().getByTestId("support-send").click();
    await poll(() => page().getByTestId("support-tray").count()).toBe(0);
  };

  it("sends a message, shows its echo once and the staff member's answer", async () => {
    await send("打不开网页了");
    await poll(bodies).toContain("客服已收到：打不开网页了");
    expect((await bodies()).filter((b) => b === "打不开网页了")).toHaveLength(1);
    await poll(() => page().getByTestId("support-input").inputValue()).toBe("");
    expect(await stored("打不开网页了")).toBe(1);
  });

  it("previews a picture waiting in the tray from its own bytes, then uploads and shows it", async () => {
    const path = join(files, "截图.jpg");
    writeFileSync(path, await redSquareJpeg(page()));
    await choose("添加图片", path);
    // The picture waiting in the tray opens in the page's own viewer.
    await page().getByRole("button", { name: "查看待发送图片" }).click();
    const preview = page().getByTestId("support-preview");
    await poll(() => preview.getAttribute("data-kind")).toBe("image");
    await poll(() => preview.locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(8);
    await page().keyboard.press("Escape");
    await poll(() => preview.count()).toBe(0);

    await sendTray();
    const inline = page().getByTestId("inline-image").last();
    await poll(() => inline.getAttribute("data-state")).toBe("ready");
    await poll(() => inline.locator("img").evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(8);
  });

  it("shows a video waiting in the tray as a still of its first frame with its length", async () => {
    const path = join(files, "片段.webm");
    copyFileSync(join(__dirname, "fixtures", "blue-clip.webm"), path);
    await choose("添加视频", path);
    const thumbnail = page().getByTestId("tray-video");
    await poll(() => thumbnail.getAttribute("data-phase")).toBe("ready");
    expect(await page().getByTestId("tray-video-duration").textContent()).toBe("0:03");
    // The still is the clip's own blue, 64 x 48 as the clip is.
    const still = await thumbnail.locator("img").evaluate(async (img: HTMLImageElement) => {
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d")!;
      context.drawImage(img, 0, 0);
      const [r = 0, g = 0, b = 0] = context.getImageData(32, 24, 1, 1).data;
      return { src: img.src.slice(0, 23), width: img.naturalWidth, height: img.naturalHeight, r, g, b };
    });
    expect(still).toMatchObject({ src: "data:image/jpeg;base64,", width: 64, height: 48 });
    expect(still.b > 170 && still.r < 90 && still.g < 140, JSON.stringify(still)).toBe(true);
    await page().getByRole("button", { name: "移除待发送视频" }).click();
    await poll(() => page().getByTestId("support-tray").count()).toBe(0);
  });

  it("uploads a PDF and draws its page in the PDF reader", async () => {
    const path = join(files, "账单.pdf");
    writeFileSync(path, onePagePdf("Invoice 42"));
    await choose("添加文件", path);
    await sendTray();
    const card = page().getByTestId("attachment-card").last();
    await poll(() => card.textContent()).toContain("账单.pdf");

    await card.click();
    const preview = page().getByTestId("support-preview");
    await poll(() => preview.getAttribute("data-kind")).toBe("pdf");
    await poll(() => preview.getByTestId("pdf-page").textContent()).toBe("1 / 1");
    // Something other than white was drawn: the page's text.
    const inked = () =>
      preview.getByTestId("pdf-canvas").evaluate((canvas: HTMLCanvasElement) => {
        const context = canvas.getContext("2d");
        if (!context || canvas.width === 0) return false;
        const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
        for (let i = 0; i < data.length; i += 4) if (data[i]! < 128 && data[i + 3]! > 0) return true;
        return false;
      });
    await poll(inked).toBe(true);
    expect(await preview.getByTestId("pdf-error").count()).toBe(0);
    await page().keyboard.press("Escape");
    expect(errors.filter((e) => /Content Security Policy|worker/i.test(e))).toEqual([]);
  });

  it("loses and doubles nothing when the socket drops before a message's echo", async () => {
    await operatorAdmin(backend.operator, "POST", "/support/chat", { dropAfterStore: 1, staffReplies: false });
    await send("第二个问题");
    // The stand-in stored it and dropped every socket; the page reconnects and sends it again with
    // the same nonce, which the operator recognises.
    await poll(bodies).toContain("第二个问题");
    await poll(() => page().getByTestId("support-page").getAttribute("data-status")).toBe("已连接");
    await poll(() => page().getByTestId("support-input").inputValue()).toBe("");
    expect((await bodies()).filter((b) => b === "第二个问题")).toHaveLength(1);
    expect(await stored("第二个问题")).toBe(1);
    // A later reload of the list does not double it either. (The conversation takes the toolbar's
    // place, so the page's refresh is asked for as the root asks for it.)
    const reloaded = await page().evaluate(async () => {
      const detail = { page: "联系客服", tasks: [] as Promise<unknown>[] };
      window.dispatchEvent(new CustomEvent("corvane.page-refresh", { detail }));
      await Promise.all(detail.tasks);
      return detail.tasks.length;
    });
    expect(reloaded).toBe(1);
    await poll(async () => (await bodies()).filter((b) => b === "第二个问题").length).toBe(1);
  });

  it("signs out when the operator revokes the device and closes the socket for it", async () => {
    await operatorAdmin(backend.operator, "POST", "/sessions/revoke", { email: "demo@lanfan.example", mode: "message" });
    await operatorAdmin(backend.operator, "POST", "/support/sockets", { close: { code: 4001, reason: "device_revoked" } });
    await poll(() => page().locator("#account-email").count()).toBe(1);
    await poll(() => page().getByTestId("support-page").count()).toBe(0);
  });
});
