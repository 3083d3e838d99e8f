import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { App } from "../../start/App";
import { SupportPage } from "./SupportPage";
import { OpeningSocket } from "../testing/openingSocket";

const TEXT_ID = "c".repeat(64);
const DOC_ID = "d".repeat(64);
const base64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const LONG_TEXT = Array.from({ length: 650 }, (_, i) => `第${i + 1}行`).join("\n");

const messages = [
  { id: 1, sender: "user", type: "text", body: "网页打不开了", created_at: 1_760_000_000, nonce: "user:a" },
  { id: 2, sender: "admin", type: "text", body: "请问是哪条线路？", created_at: 1_760_000_060, nonce: null },
  { id: 3, sender: "user", type: "text", body: "香港 01", created_at: 1_760_000_120, nonce: "user:b" },
  { id: 4, sender: "admin", type: "attachment", body: "[附件]", attachment_id: TEXT_ID, attachment_name: "诊断.txt", attachment_kind: "file", attachment_bytes: 4096 },
  { id: 5, sender: "admin", type: "attachment", body: "说明见附件", attachment_id: DOC_ID, attachment_name: "说明.docx", attachment_kind: "file", attachment_bytes: 2_000_000 },
];

describe("the support page", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  const written: string[] = [];

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    vi.spyOn(document, "hasFocus").mockImplementation(() => true);
    OpeningSocket.opened = [];
    written.length = 0;
    vi.stubGlobal("WebSocket", OpeningSocket);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (text: string) => void written.push(text) }, configurable: true });
    backend = createFakeBackend();
    backend.on("account_request", (args) => {
      if (args.action === "support-ticket") return { ticket: "t-1" };
      if (args.action === "support-messages") return messages;
      if (args.action === "support-read") return { admin_read: 1, user_read: 5 };
      if (args.action === "support-policy") return { image: true, file: true, support_status: "online", support_description: "值班中" };
      if (args.action === "config") return { settings: { support: { nickname: "小岚" } } };
      return {};
    });
    backend.on("account_gateway", () => "https://op.example");
    backend.on("support_preview", (args) => ({ src: args.id === TEXT_ID ? `data:text/plain;base64,${base64(LONG_TEXT)}` : "" }));
    backend.on("support_download", () => true);
    restore = installBridge(createBridge(backend.transport, { insideShell: false, label: "main", endpoint: SHELL_ENDPOINT }));
  });

  afterEach(() => {
    restore();
    vi.unstubAllGlobals();
  });

  const start = async () => {
    render(<App mode="main" main={<SupportPage shown onConversation={() => undefined} />} />);
    await waitFor(() => expect(screen.getAllByTestId("support-message")).toHaveLength(5));
  };
  const bubble = (text: string) => screen.getAllByTestId("support-message").find((m) => m.textContent?.includes(text))!;
  const menuFor = (text: string) => {
    fireEvent.contextMenu(bubble(text), { clientX: 40, clientY: 40 });
    return screen.getByTestId("support-menu");
  };
  const calls = (command: string) => backend.calls.filter((c) => c.command === command);

  it("shows the staff card, the conversation and the read marks", async () => {
    await start();
    const header = screen.getByTestId("support-header");
    expect(header.textContent).toContain("小岚");
    expect(header.textContent).toContain("值班中");
    expect(within(header).getByRole("img", { name: "客服在线" })).toBeTruthy();
    expect(within(bubble("网页打不开了")).getByTestId("support-meta").textContent).toContain("已读");
    expect(within(bubble("香港 01")).getByTestId("support-meta").textContent).toContain("已送达");
    expect(OpeningSocket.opened[0]!.url).toBe("wss://op.example/api/support/ws?ticket=t-1");
    await waitFor(() => expect(screen.getByTestId("support-status").textContent).toBe("已连接"));
  });

  it("does what each entry of the message menu says", async () => {
    await start();
    fireEvent.click(within(menuFor("请问是哪条线路？")).getByRole("menuitem", { name: "回复" }));
    expect((screen.getByTestId("support-input") as HTMLTextAreaElement).value).toBe("> 客服：请问是哪条线路？\n\n");

    fireEvent.click(within(menuFor("香港 01")).getByRole("menuitem", { name: "复制文本" }));
    await waitFor(() => expect(written).toEqual(["香港 01"]));
    fireEvent.click(within(menuFor("说明见附件")).getByRole("menuitem", { name: "复制文件名" }));
    await waitFor(() => expect(written).toEqual(["香港 01", "说明.docx"]));
    fireEvent.click(within(menuFor("说明见附件")).getByRole("menuitem", { name: "保存附件" }));
    await waitFor(() => expect(calls("support_download").map((c) => c.args)).toEqual([{ id: DOC_ID, name: "说明.docx" }]));
    await waitFor(() => expect(within(bubble("说明见附件")).getByTestId("download-state").textContent).toBe("已下载"));

    // A quick reaction shows as a badge; the badge takes it away again.
    fireEvent.click(within(menuFor("香港 01")).getByRole("menuitemradio", { name: "👍" }));
    const badge = within(bubble("香港 01")).getByRole("button", { name: "取消表情回应 👍" });
    fireEvent.click(badge);
    expect(within(bubble("香港 01")).queryByRole("button", { name: /取消表情回应/ })).toBeNull();

    const menu = menuFor("香港 01");
    fireEvent.click(within(menu).getByRole("button", { name: "更多表情" }));
    expect(within(menu).getByRole("button", { name: "收起表情" })).toBeTruthy();
    expect(within(menu).queryByRole("menuitem", { name: "回复" })).toBeNull();
  });

  it("opens a text attachment in pages and an unknown format without asking for it", async () => {
    await start();
    fireEvent.click(within(bubble("诊断.txt")).getByTestId("attachment-card"));
    const reader = await screen.findByTestId("text-reader");
    await waitFor(() => expect(within(reader).getByTestId("text-summary").textContent).toBe("650 行 · 1–300 行"));
    fireEvent.click(within(reader).getByRole("button", { name: "下一段文本" }));
    expect(within(reader).getByTestId("text-page").textContent).toBe("2 / 3");
    expect(within(reader).getByTestId("text-body").textContent?.split("\n")[0]).toBe("第301行");
    const wrap = within(reader).getByRole("button", { name: "自动换行" });
    expect(wrap.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(wrap);
    expect(wrap.getAttribute("aria-pressed")).toBe("false");
    expect(within(reader).getByTestId("text-body").className.split(" ")).toContain("whitespace-pre");
    fireEvent.click(within(reader).getByRole("button", { name: "复制全文" }));
    await waitFor(() => expect(written).toEqual([LONG_TEXT]));
    expect(within(reader).getByRole("button", { name: "已复制" })).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("support-preview")).toBeNull());

    const asked = calls("support_preview").length;
    fireEvent.click(within(bubble("说明见附件")).getByTestId("attachment-card"));
    const preview = await screen.findByTestId("support-preview");
    expect(preview.textContent).toContain("此格式暂不支持内嵌预览，可保存附件后查看。");
    expect(preview.textContent).toContain("DOCX · 只读预览");
    expect(calls("support_preview").length).toBe(asked);
    fireEvent.click(within(preview).getByRole("button", { name: "保存附件" }));
    await waitFor(() => expect(calls("support_download")).toHaveLength(1));
  });

  it("ends the conversation into the welcome view, and sends with Enter", async () => {
    await start();
    await waitFor(() => expect(screen.getByTestId("support-status").textContent).toBe("已连接"));
    const input = screen.getByTestId("support-input");
    fireEvent.change(input, { target: { value: "还在吗" } });
    fireEvent.keyDown(input, { key: "Enter" });
    const socket = OpeningSocket.opened[0]!;
    await waitFor(() => expect(socket.sent).toHaveLength(1));
    expect(JSON.parse(socket.sent[0]!).body).toBe("还在吗");
    expect(screen.getByTestId("support-send").textContent).toBe("发送中…");
    const nonce = JSON.parse(socket.sent[0]!).nonce as string;
    act(() => socket.onmessage?.({ data: JSON.stringify({ id: 6, sender: "user", body: "还在吗", nonce: `user:${nonce}` }) } as MessageEvent));
    await waitFor(() => expect(screen.getByTestId("support-send").textContent).toBe("发送"));
    expect((input as HTMLTextAreaElement).value).toBe("");

    fireEvent.click(screen.getByTestId("support-end"));
    expect(screen.getByTestId("support-welcome").textContent).toContain("有什么可以帮你？");
    expect(screen.queryByTestId("support-message")).toBeNull();
  });
});
