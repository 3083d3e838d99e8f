import { describe, expect, it } from "vitest";
import {
  acceptedPush,
  keptIds,
  noticePush,
  noticesOf,
  noticesToDeliver,
  noticeTimeLabel,
  plainBody,
  pushExpired,
  pushText,
  pushTitle,
  readIdList,
  reconnectDelay,
  socketAddress,
  supportPush,
  type NoticeItem,
} from "./rules";

const FORMAT = "corvane-richtext";

const notice = (id: number, extra: Partial<NoticeItem> = {}): NoticeItem => ({
  id,
  kind: "announcement",
  title: `公告 ${id}`,
  body: "正文",
  created_at: 0,
  is_read: false,
  ...extra,
});

describe("what a notification shows", () => {
  it.each([
    ["岚帆加速器 · 新功能", "announcement", "新功能"],
    ["岚帆加速器：限时活动", "marketing", "限时活动"],
    ["岚帆加速器 | 维护", "announcement", "维护"],
    ["岚帆加速器", "marketing", "活动消息"],
    ["岚帆加速器 · ", "announcement", "系统通知"],
    ["   ", "announcement", "系统通知"],
    ["岚帆加速器新功能", "announcement", "岚帆加速器新功能"],
    ["任何标题", "support", "客服消息"],
  ] as const)("a %s %s notice is titled %s", (title, kind, expected) => {
    expect(pushTitle(kind, title, "岚帆加速器")).toBe(expected);
  });

  it("reduces a body to one short plain line without markup or pictures", () => {
    expect(plainBody("**粗体** <b>标签</b>\n\n![图](https://x/a.png)   尾")).toBe("粗体 标签 [图片] 尾");
    expect(plainBody("**2 月 9 日起**使用优惠码 `YEAR50`")).toBe("2 月 9 日起使用优惠码 YEAR50");
    expect(plainBody("字".repeat(200))).toHaveLength(180);
    // A structured document reads as its text.
    const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "文档  正文" }] }] };
    expect(plainBody(JSON.stringify({ format: FORMAT, version: 1, doc }))).toBe("文档 正文");
  });

  it.each([
    ["zh-CN", "[图片]", "图片", "系统通知", "客服消息"],
    ["en", "[Image]", "Image", "System notice", "Support message"],
    ["ru", "[Изображение]", "Изображение", "Системное уведомление", "Сообщение поддержки"],
  ] as const)("speaks %s in what it adds to the operator's words", (language, marker, alt, announcement, support) => {
    const image = { type: "image", attrs: { src: "https://x/a.png" } };
    const doc = JSON.stringify({ format: FORMAT, version: 1, doc: { type: "doc", content: [image] } });
    expect(plainBody("看 ![](https://x/a.png)", language)).toBe(`看 ${marker}`);
    expect(plainBody(doc, language)).toBe(alt);
    const push = noticePush(notice(3, { title: "岚帆加速器", body: "**新** ![图](https://x/a.png)" }));
    expect(pushText(push, "岚帆加速器", language)).toEqual({ title: "岚帆加速器", body: `${announcement}\n新 ${marker}` });
    expect(pushText(supportPush("你好 ![](https://x/b.png)"), "岚帆加速器", language)).toEqual({ title: "岚帆加速器", body: `${support}\n你好 ${marker}` });
  });

  it("puts the application's name above the title and the body", () => {
    const push = noticePush(notice(7, { title: "岚帆加速器 · 新功能", body: "上线了" }));
    expect(push).toMatchObject({ version: 1, messageId: "campaign:7", target: { screen: "notifications", noticeId: 7 } });
    expect(pushText(push, "岚帆加速器")).toEqual({ title: "岚帆加速器", body: "新功能\n上线了" });
  });

  it("takes back only its own payloads for a screen the window has, and drops expired ones", () => {
    const push = noticePush(notice(1));
    expect(acceptedPush(push)).toBe(push);
    expect(acceptedPush({ ...push, version: 2 })).toBeNull();
    expect(acceptedPush({ ...push, target: { screen: "settings" } })).toBeNull();
    expect(acceptedPush("campaign:1")).toBeNull();
    const now = Date.parse("2026-12-16T12:00:00Z");
    expect(pushExpired({ ...push, expiresAt: "2026-12-16T11:59:59Z" }, now)).toBe(true);
    expect(pushExpired({ ...push, expiresAt: "2026-12-16T12:00:01Z" }, now)).toBe(false);
    expect(pushExpired(push, now)).toBe(false);
  });
});

describe("which notices still need a notification", () => {
  it("takes unread ones above the threshold and not delivered, oldest first, twenty at a time", () => {
    const list = Array.from({ length: 25 }, (_, i) => notice(100 - i));
    const first = noticesToDeliver(list, 0, new Set());
    expect(first.map((n) => n.id)).toEqual(Array.from({ length: 20 }, (_, i) => 76 + i));
    const second = noticesToDeliver(list, 0, new Set(first.map((n) => n.id)));
    expect(second.map((n) => n.id)).toEqual([96, 97, 98, 99, 100]);
    expect(noticesToDeliver([notice(5), notice(6, { is_read: true }), notice(7)], 5, new Set())).toEqual([notice(7)]);
  });

  it("keeps the newest ids of a stored list and reads a damaged one as empty", () => {
    expect(keptIds([1, 2, 3], [2, 4], 3)).toEqual([3, 2, 4]);
    expect(readIdList("[1,\"2\",3.5,4]")).toEqual([1, 4]);
    expect(readIdList("{")).toEqual([]);
    expect(readIdList(null)).toEqual([]);
  });

  it("reads a notices answer leniently", () => {
    const items = noticesOf([{ id: 1, kind: "marketing", title: "t", body: "b", created_at: 1, is_read: true }, { id: "2", kind: "marketing" }, { id: 3, kind: "other" }, null]);
    expect(items).toEqual([{ id: 1, kind: "marketing", title: "t", body: "b", created_at: 1, is_read: true }]);
    expect(noticesOf({ data: [] })).toEqual([]);
  });
});

describe("the support socket's address and its reconnection", () => {
  it("follows the API origin's scheme and encodes the ticket", () => {
    expect(socketAddress("https://api.example.test:8443", "a b/c")).toBe("wss://api.example.test:8443/api/support/ws?ticket=a%20b%2Fc");
    expect(socketAddress("http://127.0.0.1:9/", "t")).toBe("ws://127.0.0.1:9/api/support/ws?ticket=t");
  });

  it("doubles from 1 s to 30 s and adds under a second", () => {
    expect([0, 1, 2, 3, 4].map((r) => reconnectDelay(r, 0))).toEqual([1000, 2000, 4000, 8000, 16000]);
    expect(reconnectDelay(5, 0)).toBe(30000);
    expect(reconnectDelay(40, 0.999)).toBe(30999);
  });
});

describe("a notice's time", () => {
  const now = new Date(2026, 11, 16, 15, 30);
  it.each([
    [new Date(2026, 11, 16, 8, 7), "zh-CN", "08:07"],
    [new Date(2026, 11, 15, 9, 5), "zh-CN", "昨天 09:05"],
    [new Date(2026, 11, 15, 9, 5), "en", "Yesterday 09:05"],
    [new Date(2026, 11, 15, 21, 0), "ru", "Вчера 21:00"],
    [new Date(2026, 2, 4, 23, 59), "zh-CN", "03/04 23:59"],
    [new Date(2025, 2, 4, 0, 1), "zh-CN", "2025/03/04 00:01"],
    [new Date(2026, 2, 4, 13, 1), "en", "Mar 4 13:01"],
    [new Date(2025, 2, 4, 13, 1), "en", "Mar 4, 2025 13:01"],
  ] as const)("%s reads in %s as %s", (time, language, expected) => {
    expect(noticeTimeLabel(Math.floor(time.getTime() / 1000), now, language)).toBe(expected);
  });

  it("gives nothing for a time that is not one", () => {
    expect(noticeTimeLabel("soon", now, "zh-CN")).toBe("");
    expect(noticeTimeLabel(undefined, now, "en")).toBe("");
  });
});
