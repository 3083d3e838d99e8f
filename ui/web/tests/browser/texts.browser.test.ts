// Operator texts, the help centre and the logs page in chromium against the real backend: help
// articles from the operator stand-in, a script fixture that must stay inert, links that leave
// only through `account_open_https`, and the kernel stand-in's log with a panic.
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import type { Server } from "node:http";
import { request as httpsRequest } from "node:https";
import type { Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO_ACCOUNT, startBackend, type Backend, type OperatorStandIn } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import { downloadThrough, streamingOrigin } from "../harness/traffic";

const XSS_MARKDOWN = [
  "Before <img src=x onerror=\"window.__xss='img'\"> after",
  "",
  "[javascript link](javascript:window.__xss='link')",
  "",
  "<script>window.__xss='script'</script>",
  "",
  '<iframe src="https://evil.invalid/frame" onload="window.__xss=\'frame\'"></iframe>',
  "",
  "[safe link](https://www.lanfan.example/help/safe)",
].join("\n");

const XSS_DOCUMENT = JSON.stringify({
  format: "corvane-richtext",
  version: 1,
  doc: {
    type: "doc",
    content: [
      {
        type: "paragraph",
        content: [{ type: "text", text: "document link", marks: [{ type: "link", attrs: { href: "javascript:window.__xss='doc-link'" } }] }],
      },
      { type: "image", attrs: { src: "https://evil.invalid/x.png", onerror: "window.__xss='doc-img'", alt: "doc image" } },
      { type: "iframe", attrs: { src: "https://evil.invalid/frame" } },
      { type: "script", content: [{ type: "text", text: "window.__xss='doc-script'" }] },
    ],
  },
});

// The operator stand-in's client settings, changed through its admin surface.
function operatorSettings(operator: OperatorStandIn, settings: Record<string, unknown>): Promise<void> {
  const token = readFileSync(join(operator.dir, "admin-token"), "utf8").trim();
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      `${operator.origin}/__admin/config`,
      { method: "POST", ca: readFileSync(operator.caFile), headers: { "x-admin-token": token, "content-type": "application/json" } },
      (res) => {
        res.resume();
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`admin config: ${res.statusCode}`))));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify({ settings }));
  });
}

// The commands the page sent to open links, answered here so no browser is started.
async function recordLinkOpening(page: Page): Promise<string[]> {
  const targets: string[] = [];
  await page.route("http://ipc.localhost/account_open_https", async (route) => {
    targets.push(String((JSON.parse(route.request().postData() ?? "{}") as { target?: unknown }).target));
    await route.fulfill({ status: 200, contentType: "application/json", body: "null", headers: { "Access-Control-Allow-Origin": "*" } });
  });
  return targets;
}

describe("help centre against the operator stand-in", () => {
  let backend: Backend;
  let opened: OpenedPage;

  beforeAll(async () => {
    backend = await startBackend();
    opened = await openPage(pageOptionsFor(backend));
  });

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  const openHelp = async (page: Page) => {
    await page.goto(`${opened.origin}/`);
    await page.getByTestId("sidebar").getByRole("button", { name: "帮助中心" }).click();
    await page.getByTestId("help-centre").waitFor();
    await page.getByRole("button", { name: "刷新当前页面" }).click();
  };
  const groups = (page: Page) =>
    page.getByTestId("help-group").evaluateAll((sections) =>
      sections.map((section) => [section.querySelector("h3")?.textContent, ...Array.from(section.querySelectorAll("button"), (b) => b.textContent)]),
    );

  it("loads the operator's articles, searches them and opens them with their rich text", async () => {
    const { page } = opened;
    const links = await recordLinkOpening(page);
    await openHelp(page);
    await expect.poll(() => groups(page), { timeout: 15_000 }).toEqual([
      ["新手入门", "如何开始使用"],
      ["常见问题", "什么是 TUN 模式"],
      ["账户与付款", "支持哪些付款方式", "一个账号可以登录几台设备"],
    ]);

    const search = page.getByRole("searchbox", { name: "搜索帮助" });
    await search.fill("设备管理");
    await expect.poll(() => groups(page)).toEqual([["账户与付款", "一个账号可以登录几台设备"]]);
    await search.fill("旧版");
    await expect.poll(() => page.getByTestId("help-empty").textContent()).toBe("没有找到相关问题");
    await search.fill("");

    // The structured document.
    await page.getByRole("button", { name: "一个账号可以登录几台设备" }).click();
    const sheet = page.getByRole("dialog");
    await expect.poll(() => sheet.getByRole("heading", { name: "设备数量" }).count()).toBe(1);
    expect(await sheet.locator("strong").textContent()).toBe("5 台");
    expect(await sheet.locator("li").allTextContents()).toEqual(["更换电脑后请先下线旧设备", "设备名称取自系统主机名"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => sheet.count()).toBe(0);

    // Markdown with a table, a task list and a link that leaves only through the backend.
    await page.getByRole("button", { name: "支持哪些付款方式" }).click();
    await expect.poll(() => sheet.locator("table td").count()).toBe(4);
    expect(await sheet.locator('input[type="checkbox"]').count()).toBe(2);
    const url = page.url();
    await sheet.getByText("付款说明").click();
    await expect.poll(() => links).toEqual(["https://www.lanfan.example/help/payment"]);
    expect(page.url()).toBe(url);
    // The relative help image needs an operator image origin, which the help centre does not give.
    expect(await sheet.locator("img").count()).toBe(0);
    await page.keyboard.press("Escape");
  });

  it("renders the script fixture inert", async () => {
    const { page } = opened;
    const links = await recordLinkOpening(page);
    const dialogs: string[] = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    const foreign: string[] = [];
    // The document's https image may be asked for (and fails: nothing answers there, which fires
    // its error event with no handler attached); nothing else may leave for that host.
    page.on("request", (request) => {
      if (request.url().includes("evil.invalid") && request.resourceType() !== "image") foreign.push(request.url());
    });
    await operatorSettings(backend.operator, {
      help_articles: [
        { id: "xss-md", category: "安全", title: "Markdown 测试", body: XSS_MARKDOWN, disabled: false },
        { id: "xss-doc", category: "安全", title: "文档测试", body: XSS_DOCUMENT, disabled: false },
        { id: "hidden", category: "安全", title: "停用文章", body: "x", disabled: true },
      ],
    });
    await openHelp(page);
    await expect.poll(() => groups(page), { timeout: 15_000 }).toEqual([["安全", "Markdown 测试", "文档测试"]]);

    const sheet = page.getByRole("dialog");
    for (const [title, linkText] of [
      ["Markdown 测试", "javascript link"],
      ["文档测试", "document link"],
    ] as const) {
      await page.getByRole("button", { name: title }).click();
      await sheet.getByText(linkText).waitFor();
      // A link without a safe address looks like a link and is marked disabled; click it anyway.
      await sheet.getByText(linkText).click({ force: true });
      const found = await sheet.evaluate((root) => ({
        dangerous: root.querySelectorAll("script, iframe, object, embed").length,
        handlers: Array.from(root.querySelectorAll("*")).flatMap((element) =>
          Array.from(element.attributes)
            .filter((attribute) => attribute.name.startsWith("on") || /^\s*javascript:/i.test(attribute.value))
            .map((attribute) => `${element.tagName}.${attribute.name}`),
        ),
        hrefs: root.querySelectorAll("a[href]").length,
        text: root.textContent ?? "",
      }));
      expect(found).toMatchObject({ dangerous: 0, handlers: [], hrefs: 0 });
      expect(found.text).not.toContain("__xss");
      await page.keyboard.press("Escape");
      await expect.poll(() => sheet.count()).toBe(0);
    }

    await page.getByRole("button", { name: "Markdown 测试" }).click();
    await sheet.getByText("safe link").click();
    await expect.poll(() => links).toEqual(["https://www.lanfan.example/help/safe"]);
    await page.keyboard.press("Escape");

    // Give any handler that could have been planted a moment to run.
    await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    expect(await page.evaluate(() => (window as { __xss?: unknown }).__xss ?? null)).toBeNull();
    expect(dialogs).toEqual([]);
    expect(foreign).toEqual([]);
  });
});

// The build's operator origin: lines of a subscription saved under its refresh address are the
// account's lines.
const REFRESH_ADDRESS = "https://127.0.0.1:38443/api/client/subscription/refresh";

describe("logs page against the real backend", () => {
  let backend: Backend;
  let opened: OpenedPage;
  let controlDir: string;
  let origin: { server: Server; port: number } | undefined;
  let download: Socket | undefined;

  const control = (value: Record<string, unknown>) => {
    const path = join(controlDir, "control.json");
    writeFileSync(`${path}.tmp`, JSON.stringify(value));
    renameSync(`${path}.tmp`, path);
  };

  beforeAll(async () => {
    controlDir = mkdtempSync(join(tmpdir(), "corvane-kernel-control-"));
    control({});
    // The test bridge hands its environment to the kernels it starts; this file runs in a process
    // of its own.
    process.env.PELK_STANDIN_CONTROL = join(controlDir, "control.json");
    backend = await startBackend();
    opened = await openPage(pageOptionsFor(backend));
  });

  afterAll(async () => {
    download?.destroy();
    await backend?.bridge.call("core_stop").catch(() => undefined);
    if (origin) await new Promise((resolve) => origin!.server.close(resolve));
    await opened?.close();
    await backend?.stop();
    delete process.env.PELK_STANDIN_CONTROL;
    if (controlDir) rmSync(controlDir, { recursive: true, force: true });
  });

  it("shows the kernel's lines with line names, expands a panic block, and filters by level and search", async () => {
    const { page } = opened;
    const { bridge } = backend;
    await bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
    await bridge.call("account_request", { action: "config", payload: {} });
    await bridge.call("subscription_save", {
      name: "岚帆",
      url: REFRESH_ADDRESS,
      nodes: [{ name: "香港 01", protocol: "trojan", server: "hk.lanfan.example", port: 443, parameters: { password: "secret" } }],
    });
    const lines = await bridge.call<{ id: string; name: string }[]>("nodes_list");
    const line = lines.find((item) => item.name === "香港 01")!;
    expect(line).toBeTruthy();

    // A kernel whose client group uses the line; the stand-in forwards its protocol direct.
    const mixedPort = bridge.kernelPort;
    const config = {
      "mixed-port": mixedPort,
      proxies: [{ name: line.id, type: "trojan", server: "hk.lanfan.example", port: 443, password: "secret" }],
      "proxy-groups": [{ name: "CORVANE", type: "select", proxies: [line.id] }],
      rules: ["MATCH,CORVANE"],
    };
    await bridge.call("core_start", { engine: "pelk", config: JSON.stringify(config) });
    origin = await streamingOrigin();
    download = await downloadThrough(mixedPort, "127.0.0.1", origin.port);

    await page.goto(`${opened.origin}/`);
    await page.locator("[data-testid=open-settings]").click();
    await page.getByRole("button", { name: "核心日志" }).click();
    const entries = page.getByTestId("log-entry");
    const routed = entries.filter({ hasText: `127.0.0.1:${origin.port}` });
    await expect.poll(() => routed.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    const routedText = (await routed.first().textContent()) ?? "";
    expect(routedText).toContain("using 香港 01");
    expect(routedText).not.toContain(line.id);

    control({ panic: true });
    const panic = entries.filter({ hasText: "panic: runtime error" });
    await expect.poll(() => panic.count(), { timeout: 15_000 }).toBe(1);
    expect(await panic.getAttribute("data-level")).toBe("error");
    const details = panic.getByTestId("log-details");
    expect(await details.isVisible()).toBe(false);
    await panic.locator("summary").click();
    await expect.poll(() => details.isVisible()).toBe(true);
    expect(await details.textContent()).toContain("goroutine 214 [running]:");

    await page.getByRole("button", { name: "日志级别" }).click();
    await page.getByRole("menuitemcheckbox", { name: "错误" }).click();
    await expect.poll(async () => (await entries.evaluateAll((rows) => rows.map((row) => row.getAttribute("data-level")))).every((level) => level === "error")).toBe(true);
    expect(await panic.count()).toBe(1);
    expect(await routed.count()).toBe(0);

    await page.getByRole("button", { name: "日志级别" }).click();
    await page.getByRole("menuitemcheckbox", { name: "全部级别" }).click();
    await page.getByRole("searchbox", { name: "搜索日志" }).fill("tunnel.go:612");
    await expect.poll(() => entries.count()).toBe(1);
    expect(await panic.count()).toBe(1);
    await page.getByRole("searchbox", { name: "搜索日志" }).fill("no such text in the log");
    await expect.poll(() => page.getByTestId("logs-empty").textContent()).toBe("没有匹配日志");
  });
  it("reads the client's own event lines in the page's language", async () => {
    const { bridge } = backend;
    await bridge.call("client_connection_event", { mode: "systemProxy", event: "start_click", elapsedMs: 12, timestampMs: Date.now() });
    const english = await openPage({ ...pageOptionsFor(backend), locale: "en" });
    try {
      const { page } = english;
      await page.goto(`${english.origin}/`);
      await page.locator("[data-testid=open-settings]").click();
      await page.locator('button[data-page="活动"]').click();
      const entries = page.getByTestId("log-entry");
      const own = entries.filter({ hasText: "[Client] Start clicked (System proxy), took 12 ms" });
      await expect.poll(() => own.count(), { timeout: 15_000 }).toBeGreaterThan(0);
      // The line written above, never in its Chinese form; other lines of the log are not this test's.
      await expect.poll(() => entries.filter({ hasText: "[客户端] 点击启动" }).count(), { timeout: 15_000 }).toBe(0);
    } finally {
      await english.close();
    }
  });
});
