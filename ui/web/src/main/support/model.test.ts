import { describe, expect, it } from "vitest";
import {
  dataBytes,
  fileKind,
  filePreviewKind,
  MB,
  mergeMessages,
  messageOf,
  policyOf,
  replyText,
  sizeLabel,
  staffCardOf,
  INITIAL_STAFF,
  textPages,
  trayFault,
  uploadFault,
  type ChatMessage,
} from "./model";

const text = (id: number, body = `m${id}`): ChatMessage => ({ id, sender: "user", type: "text", body, created_at: 0, nonce: null });
const none = { image: 0, video: 0, file: 0 };
const file = (name: string, size: number, type = "") => ({ name, size, type });

describe("messages", () => {
  it("takes only messages with a safe positive id and a body within the socket's limit", () => {
    const cases: [unknown, boolean][] = [
      [{ id: 1, body: "a" }, true],
      [{ id: 0, body: "a" }, false],
      [{ id: -3, body: "a" }, false],
      [{ id: 1.5, body: "a" }, false],
      [{ id: 2 ** 53, body: "a" }, false],
      [{ id: "7", body: "a" }, false],
      [{ id: 1 }, false],
      [{ id: 1, body: "x".repeat(4096) }, true],
      [{ id: 1, body: "x".repeat(4097) }, false],
      [null, false],
    ];
    for (const [value, taken] of cases) expect(messageOf(value) !== null, JSON.stringify(value)?.slice(0, 40)).toBe(taken);
  });

  it("merges by id with the newer copy winning, sorted, keeping only the last 200", () => {
    const merged = mergeMessages([text(3), text(1)], [text(2), text(3, "edited")]);
    expect(merged.map((m) => [m.id, m.body])).toEqual([
      [1, "m1"],
      [2, "m2"],
      [3, "edited"],
    ]);
    const many = mergeMessages([], Array.from({ length: 250 }, (_, i) => text(i + 1)));
    expect(many).toHaveLength(200);
    expect(many[0]!.id).toBe(51);
    expect(many.at(-1)!.id).toBe(250);
  });

  it("quotes a reply with collapsed white space, cut to 160 characters, and keeps the box within 1000", () => {
    expect(replyText({ ...text(1, "  打不开\n\n 网页  "), sender: "admin" }, "")).toBe("> 客服：打不开 网页\n\n");
    const attachment: ChatMessage = { ...text(2, "[附件]"), type: "attachment", attachment_name: "a.pdf" };
    expect(replyText(attachment, "好的")).toBe("> 我：[附件] a.pdf\n\n好的");
    expect(replyText(text(3, "长".repeat(500)), "")).toBe(`> 我：${"长".repeat(160)}\n\n`);
    expect([...replyText(text(4), "字".repeat(1000))]).toHaveLength(1000);
  });
});

describe("policy and staff card", () => {
  it("fills what the operator leaves out with the defaults", () => {
    const policy = policyOf({ image: true });
    expect(policy).toMatchObject({ image: true, video: false, file: false, start: "09:00", end: "18:00", offline: false });
    expect(policy.perFileMb).toEqual({ image: 1, video: 50, file: 10 });
    expect(policy.batchMb).toEqual({ image: 50, video: 200, file: 50 });
    expect(policyOf({ support_status: "offline" }).description).toBe("当前客服已下线，请明天再来吧～");
    expect(policyOf({ support_description: "  值班中  " }).description).toBe("值班中");
  });

  it("accepts an https or base64 PNG avatar and nothing else", () => {
    const avatar = (value: unknown) => staffCardOf({ settings: { support: { avatar: value } } }, INITIAL_STAFF).avatar;
    expect(avatar("https://cdn.example/a.png")).toBe("https://cdn.example/a.png");
    expect(avatar("data:image/png;base64,iVBORw0KGgo=")).toBe("data:image/png;base64,iVBORw0KGgo=");
    for (const refused of ["http://cdn.example/a.png", "data:image/svg+xml;base64,PHN2Zz4=", "javascript:alert(1)", 7]) expect(avatar(refused)).toBe("");
    expect(staffCardOf({ settings: { support: { nickname: "小岚", name: "客服" } } }, INITIAL_STAFF).name).toBe("小岚");
  });
});

describe("the tray", () => {
  const policy = policyOf({ image: true, video: true, file: true, image_mb: 1, image_batch_mb: 50, file_mb: 10 });

  it("names the first fault of a tray", () => {
    const cases: [string, ReturnType<typeof file>[], ReturnType<typeof policyOf> | null, string][] = [
      ["101 files", Array.from({ length: 101 }, (_, i) => file(`${i}.png`, 10)), policy, "一次最多添加 100 个附件"],
      ["100 files", Array.from({ length: 100 }, (_, i) => file(`${i}.png`, 10)), policy, ""],
      ["a format outside the list", [file("a.docx", 10)], policy, "不支持此附件格式"],
      ["upper-case extension", [file("A.PDF", 10)], policy, ""],
      ["a kind the policy refuses", [file("a.mp4", 10)], policyOf({ image: true }), "当前未允许视频上传"],
      ["an empty file", [file("a.txt", 0)], policy, "单个文件不能超过 10 MB"],
      ["1 byte over 1 MB", [file("a.png", MB + 1)], policy, "单张图片不能超过 1 MB"],
      ["exactly 1 MB", [file("a.png", MB)], policy, ""],
    ];
    for (const [what, files, p, fault] of cases) expect(trayFault(files, p, none), what).toBe(fault);
  });

  it("counts the bytes already sent in the batch against the batch limit", () => {
    const big = policyOf({ image: true, image_mb: 40, image_batch_mb: 50 });
    const forty = [file("a.png", 40 * MB)];
    expect(trayFault(forty, big, none)).toBe("");
    // A second 40 MB after the first batch was sent and a new one started.
    expect(trayFault(forty, big, none)).toBe("");
    expect(trayFault(forty, big, { ...none, image: 40 * MB })).toBe("本次图片合计不能超过 50 MB");
    expect(trayFault([file("a.png", 30 * MB), file("b.png", 30 * MB)], big, none)).toBe("本次图片合计不能超过 50 MB");
  });

  it("refuses an upload before the policy is known, of a refused kind, or over the kind's limit", () => {
    expect(uploadFault(file("a.png", 10), null)).toBe("附件准备中，请稍后发送");
    expect(uploadFault(file("a.mp4", 10), policyOf({ image: true }))).toBe("不支持此类附件");
    expect(uploadFault(file("a.png", MB + 1), policy)).toBe("文件为空或超过 1 MB");
    expect(uploadFault(file("a.png", MB), policy)).toBe("");
  });

  it("knows a file's kind by type, then by name", () => {
    expect(fileKind("x.bin", "image/png")).toBe("image");
    expect(fileKind("clip.MOV", "")).toBe("video");
    expect(fileKind("a.pdf", "application/pdf")).toBe("file");
  });
});

describe("previews", () => {
  it("cuts a text into pages of 300 lines or 24,000 characters", () => {
    const lines = textPages(Array.from({ length: 1000 }, (_, i) => `第${i + 1}行`).join("\n"));
    expect(lines.map((p) => [p.firstLine, p.lastLine])).toEqual([
      [1, 300],
      [301, 600],
      [601, 900],
      [901, 1000],
    ]);
    expect(lines[3]!.text.split("\n").at(-1)).toBe("第1000行");
    const long = textPages("x".repeat(50_000));
    expect(long.map((p) => p.text.length)).toEqual([24_000, 24_000, 2_000]);
    expect(long.every((p) => p.firstLine === 1 && p.lastLine === 1)).toBe(true);
    // A line that no longer fits starts the next page whole.
    const split = textPages(`${"a".repeat(20_000)}\n${"b".repeat(10_000)}`);
    expect(split.map((p) => [p.firstLine, p.text.length])).toEqual([
      [1, 20_000],
      [2, 10_000],
    ]);
    expect(textPages("")).toEqual([{ text: "", firstLine: 1, lastLine: 1 }]);
  });

  it("previews .pdf, .txt and .csv, and nothing else", () => {
    expect(["a.PDF", "b.txt", "c.csv", "d.docx", "e"].map(filePreviewKind)).toEqual(["pdf", "text", "text", "unsupported", "unsupported"]);
  });

  it("decodes a base64 data address and refuses anything else", () => {
    expect([...dataBytes("data:text/plain;base64,5L2g5aW9")!]).toEqual([0xe4, 0xbd, 0xa0, 0xe5, 0xa5, 0xbd]);
    for (const bad of ["https://x/a.txt", "data:text/plain,hello", "data:text/plain;base64,@@@", "blob:https://x/1"]) expect(dataBytes(bad)).toBeNull();
  });

  it("labels sizes in B, KB with one decimal and MB with two", () => {
    expect([0, 1023, 1024, 1536, MB - 1, MB, 5.5 * MB].map(sizeLabel)).toEqual(["0 B", "1023 B", "1.0 KB", "1.5 KB", "1024.0 KB", "1.00 MB", "5.50 MB"]);
  });
});

describe("the PDF reader's scale", () => {
  it("fits the page or its width within the area less its margins, clamped to 0.1..4", async () => {
    const { pdfScale } = await import("./pdfScale");
    const page = { width: 600, height: 800 };
    expect(pdfScale("page", { width: 640, height: 432 }, page)).toBeCloseTo(0.5);
    expect(pdfScale("width", { width: 640, height: 432 }, page)).toBeCloseTo(1);
    // Areas below the margins count as 100 px.
    expect(pdfScale("width", { width: 20, height: 20 }, page)).toBeCloseTo(100 / 600);
    expect(pdfScale("width", { width: 10_000, height: 10_000 }, { width: 10, height: 10 })).toBe(4);
    expect(pdfScale("page", { width: 140, height: 132 }, { width: 5000, height: 5000 })).toBe(0.1);
  });

  it("zooms in steps of 0.25 within 0.25..3", async () => {
    const { stepScale } = await import("./pdfScale");
    expect([stepScale(1, 1), stepScale(1, -1), stepScale(0.6, 1), stepScale(0.6, -1), stepScale(0.25, -1), stepScale(3, 1)]).toEqual([1.25, 0.75, 0.75, 0.5, 0.25, 3]);
  });
});
