import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { safeImage, safeLink } from "../model/addresses";
import { plainText, richDocument } from "./document";
import { htmlToMarkdown } from "./htmlToMarkdown";
import { RichText } from "./RichText";

const doc = (content: unknown[], extra: Record<string, unknown> = {}) =>
  JSON.stringify({ format: "corvane-richtext", version: 1, doc: { type: "doc", content }, ...extra });
const text = (value: string, marks?: unknown[]) => ({ type: "text", text: value, ...(marks ? { marks } : {}) });
const paragraph = (...content: unknown[]) => ({ type: "paragraph", content });

const ORIGIN = "https://api.operator.test";
const ID_43 = "A".repeat(20) + "b_-" + "9".repeat(20);

// Every way the fixture could run script or load a foreign document.
function expectInert(container: HTMLElement) {
  expect(container.querySelectorAll("script, iframe, object, embed, style, link, meta, form")).toHaveLength(0);
  for (const element of container.querySelectorAll("*")) {
    for (const attribute of Array.from(element.attributes)) {
      expect(attribute.name.startsWith("on"), `${element.tagName} ${attribute.name}`).toBe(false);
      expect(/^\s*javascript:/i.test(attribute.value), `${element.tagName} ${attribute.name}=${attribute.value}`).toBe(false);
    }
  }
  for (const anchor of container.querySelectorAll("a")) expect(anchor.hasAttribute("href")).toBe(false);
}

const XSS_MARKDOWN = [
  "Before <img src=x onerror=\"window.__xss=1\"> after",
  "",
  "[click me](javascript:window.__xss=2)",
  "",
  "<script>window.__xss=3</script>",
  "",
  '<iframe src="https://evil.example/"></iframe>',
  "",
  "![pic](javascript:alert(1))",
].join("\n");

describe("rich text", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    backend.on("account_open_https", () => null);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    delete (window as { __xss?: unknown }).__xss;
  });

  const opened = () => backend.calls.filter((call) => call.command === "account_open_https").map((call) => call.args.target);

  it("renders the script fixture inert in Markdown, in a document and after HTML conversion", () => {
    const markdown = render(<RichText value={XSS_MARKDOWN} />);
    expect(markdown.container.textContent).toContain("click me");
    expect(markdown.container.textContent).not.toContain("__xss=3");
    expect(markdown.container.querySelectorAll("img")).toHaveLength(0);
    expectInert(markdown.container);
    fireEvent.click(screen.getByText("click me"));
    markdown.unmount();

    const document_ = render(
      <RichText
        value={doc([
          paragraph(text("bad", [{ type: "link", attrs: { href: "javascript:window.__xss=4" } }])),
          { type: "image", attrs: { src: "javascript:window.__xss=5", alt: "x" } },
          { type: "iframe", attrs: { src: "https://evil.example/" } },
          { type: "script", content: [text("window.__xss=6")] },
        ])}
      />,
    );
    expect(document_.container.textContent).toBe("bad");
    expectInert(document_.container);
    fireEvent.click(screen.getByText("bad"));
    document_.unmount();

    const converted = htmlToMarkdown(
      '<p>Hi <img src="x" onerror="window.__xss=7"> <a href="javascript:window.__xss=8">there</a></p><script>window.__xss=9</script><iframe src="https://evil.example/"></iframe>',
    );
    expect(converted).toBe("Hi there");
    expectInert(render(<RichText value={converted} />).container);

    expect((window as { __xss?: unknown }).__xss).toBeUndefined();
    expect(opened()).toEqual([]);
  });

  it("opens only https links, through the backend, never by navigating", async () => {
    const { container } = render(
      <RichText value={"[secure](https://pay.example/order?id=1) and [plain](http://pay.example/) and https://auto.example/x"} />,
    );
    const secure = screen.getByText("secure");
    expect(secure.getAttribute("role")).toBe("link");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    secure.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    fireEvent.click(screen.getByText("plain"));
    expect(screen.getByText("plain").getAttribute("aria-disabled")).toBe("true");
    fireEvent.keyDown(screen.getByText("https://auto.example/x"), { key: "Enter" });
    await waitFor(() => expect(opened()).toEqual(["https://pay.example/order?id=1", "https://auto.example/x"]));
    expectInert(container);

    const link = doc([paragraph(text("doc link", [{ type: "bold" }, { type: "link", attrs: { href: "HTTPS://Docs.example/a" } }]))]);
    render(<RichText value={link} />);
    fireEvent.click(screen.getByText("doc link"));
    expect(screen.getByText("doc link").tagName).toBe("STRONG");
    await waitFor(() => expect(opened()).toContain("HTTPS://Docs.example/a"));
  });

  it("builds a document's elements with clamped headings, list starts, tables, marks and alignment", () => {
    const value = doc([
      { type: "heading", attrs: { level: 9, textAlign: "center" }, content: [text("Top")] },
      { type: "heading", content: [text("Default")] },
      { type: "orderedList", attrs: { start: 3 }, content: [{ type: "listItem", content: [paragraph(text("third"))] }] },
      { type: "bulletList", content: [{ type: "listItem", content: [paragraph(text("dot"))] }] },
      paragraph(text("a", [{ type: "italic" }]), { type: "hardBreak" }, text("b", [{ type: "strike" }, { type: "underline" }, { type: "code" }])),
      { type: "blockquote", content: [paragraph(text("quoted"))] },
      { type: "codeBlock", content: [text("x = 1")] },
      { type: "horizontalRule" },
      {
        type: "table",
        content: [
          { type: "tableRow", content: [{ type: "tableHeader", content: [text("H")] }] },
          { type: "tableRow", content: [{ type: "tableCell", content: [text("C")] }] },
        ],
      },
      { type: "image", attrs: { src: "https://cdn.example/a.png", alt: "wide", textAlign: "justify" } },
      { type: "video", content: [text("never")] },
    ]);
    const { container } = render(<RichText value={value} />);
    expect(container.querySelector("[data-rich-format]")?.getAttribute("data-rich-format")).toBe("document");
    const h6 = container.querySelector("h6")!;
    expect(h6.textContent).toBe("Top");
    expect(h6.style.textAlign).toBe("center");
    expect(container.querySelector("h2")?.textContent).toBe("Default");
    expect(container.querySelector("ol")?.getAttribute("start")).toBe("3");
    expect(container.querySelector("ul li")?.textContent).toBe("dot");
    expect(container.querySelector("em")?.textContent).toBe("a");
    expect(container.querySelector("p br")).not.toBeNull();
    expect(container.querySelector("code > u > s")?.textContent).toBe("b");
    expect(container.querySelector("blockquote")?.textContent).toBe("quoted");
    expect(container.querySelector("pre code")?.textContent).toBe("x = 1");
    expect(container.querySelector("hr")).not.toBeNull();
    expect(container.querySelector("table tbody tr th")?.textContent).toBe("H");
    expect(container.querySelector("td")?.textContent).toBe("C");
    const image = container.querySelector("img")!;
    expect(image.getAttribute("loading")).toBe("lazy");
    expect(image.style.width).toBe("100%");
    expect(container.textContent).not.toContain("never");
  });

  it("reads only version 1 documents of the two formats; everything else is Markdown", () => {
    expect(richDocument(doc([]))).not.toBeNull();
    expect(richDocument(doc([], { format: "qentra-richtext" }))).not.toBeNull();
    for (const value of [doc([], { version: 2 }), doc([], { format: "other" }), '{"format":"corvane-richtext","version":1,"doc":{"type":"p"}}', "{not json", 5]) {
      expect(richDocument(value)).toBeNull();
    }
    const source = doc([paragraph(text("hidden"))], { version: 2 });
    const { container } = render(<RichText value={source} />);
    expect(container.querySelector("[data-rich-format]")?.getAttribute("data-rich-format")).toBe("markdown");
    expect(container.textContent).toContain('"version":2');
  });

  it("renders GitHub Markdown: tables, task lists, strike-through", () => {
    const { container } = render(<RichText value={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~"} />);
    expect(container.querySelectorAll("table td")).toHaveLength(2);
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(container.querySelector("del")?.textContent).toBe("gone");
  });

  it("accepts help images of the operator origin with a 43-character name and opens them", () => {
    const onOpenImage = vi.fn();
    const options = { imageOrigin: ORIGIN, onOpenImage };
    const short = `/api/client/help-images/${ID_43.slice(1)}`;
    const good = `/api/client/help-images/${ID_43}`;
    render(<RichText value={`![short](${short})\n\n![good](${good})`} options={options} />);
    expect(screen.queryByAltText("short")).toBeNull();
    const image = screen.getByAltText("good");
    expect(image.getAttribute("src")).toBe(`${ORIGIN}${good}`);
    expect(image.getAttribute("role")).toBe("button");
    expect(image.getAttribute("tabindex")).toBe("0");
    expect(image.getAttribute("data-tooltip")).toBe("点击放大查看");
    fireEvent.click(image);
    fireEvent.keyDown(image, { key: " " });
    expect(onOpenImage).toHaveBeenCalledTimes(2);
    expect(onOpenImage).toHaveBeenCalledWith(`${ORIGIN}${good}`, "good");

    // Without an image origin a relative help image is not accepted.
    const { container } = render(<RichText value={`![good](${good})`} />);
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("safe addresses", () => {
  it.each([
    ["https://a.example/x", "https://a.example/x"],
    ["HTTPS://A.example", "HTTPS://A.example"],
    ["http://a.example", null],
    ["javascript:alert(1)", null],
    [" https://a.example", null],
    ["//a.example", null],
    [undefined, null],
  ])("link %s", (href, expected) => expect(safeLink(href)).toBe(expected));

  const id = "x".repeat(43);
  it.each([
    [`https://api.operator.test/api/client/help-images/${id}`, { imageOrigin: ORIGIN }, `https://api.operator.test/api/client/help-images/${id}`],
    [`/api/client/help-images/${id}`, { imageOrigin: ORIGIN }, `https://api.operator.test/api/client/help-images/${id}`],
    [`http://other.test/api/client/help-images/${id}`, { imageOrigin: ORIGIN }, null],
    [`/api/client/help-images/${id}/more`, { imageOrigin: ORIGIN }, null],
    [`/api/client/help-images/${id.slice(1)}!`, { imageOrigin: ORIGIN }, null],
    ["https://cdn.example/a.png", {}, "https://cdn.example/a.png"],
    ["http://cdn.example/a.png", {}, null],
    ["data:image/png;base64,AAAA", {}, null],
    ["/local.png", {}, null],
    ["/local.png", { allowSameOrigin: true }, `${window.location.origin}/local.png`],
    ["javascript:alert(1)", { allowSameOrigin: true }, null],
  ])("image %s with %o", (src, rules, expected) => expect(safeImage(src, rules)).toBe(expected));
});

describe("plain form", () => {
  it("joins a document's text, names images and keeps other values", () => {
    const value = doc([
      paragraph(text("Hello "), text("world", [{ type: "bold" }])),
      { type: "bulletList", content: [{ type: "listItem", content: [paragraph(text("one"))] }, { type: "listItem", content: [paragraph(text("two"))] }] },
      { type: "image", attrs: { src: "https://x.example/a.png" } },
      { type: "image", attrs: { src: "https://x.example/b.png", alt: "chart" } },
    ]);
    expect(plainText(value)).toBe("Hello world\none\ntwo\n图片\nchart");
    expect(plainText(value, { imageAlt: "Image" })).toBe("Hello world\none\ntwo\nImage\nchart");
    expect(plainText(42)).toBe(42);
  });

  it.each([
    ["emphasis and code", "**2 月 9 日**起 *全部* 线路 ~~停用~~，用 `YEAR50`", "2 月 9 日起 全部 线路 停用，用 YEAR50"],
    ["a heading, a quote and a list", "## 通知\n\n> 引用\n\n- 一\n- 二\n\n1. 三", "通知\n引用\n一\n二\n三"],
    ["links keep their words, autolinks their address", "[活动页](https://x.example/a) 与 https://y.example", "活动页 与 https://y.example"],
    ["images by their text, or the fallback", "![图表](https://x/a.png) ![](https://x/b.png)", "图表 图片"],
    ["a code block", "```\nconst a = 1;\n```", "const a = 1;"],
    ["a table, a row a line", "| a | b |\n| - | - |\n| 1 | 2 |", "a b\n1 2"],
    ["characters that only look like markers", "2*3 = 6, a_b_c, 5 * 4", "2*3 = 6, a_b_c, 5 * 4"],
    ["escaped markers stay as written", "\\*不是强调\\*", "*不是强调*"],
    ["raw HTML stays for the caller", "<b>粗</b>体", "<b>粗</b>体"],
    ["a hard break", "一行  \n二行", "一行\n二行"],
  ])("reads Markdown without its markers: %s", (_, value, plain) => {
    expect(plainText(value)).toBe(plain);
  });

  it("reads Markdown images as the caller asks", () => {
    expect(plainText("前 ![图表](https://x/a.png) 后", { markdownImage: "[Image]" })).toBe("前 [Image] 后");
    expect(plainText("![](https://x/a.png)", { imageAlt: "Bild" })).toBe("Bild");
  });
});

describe("HTML to Markdown", () => {
  it.each([
    ["plain text with blank runs", "line one\r\n\r\n\r\nline two\nline three\n", "line one  \nline two  \nline three"],
    ["a script and its text removed", "<p>Safe</p><script>alert('x')</script><style>p{}</style>", "Safe"],
    ["an unclosed script swallows the rest", "Visible<script>alert(1)", "Visible"],
    ["headings and paragraphs", "<h3>Title</h3><p>Body <b>bold</b> and <i>it</i></p>", "### Title  \nBody **bold** and *it*"],
    ["lists", "<ul><li>one</li><li>two</li></ul>", "- one  \n- two"],
    ["https link with brackets and parentheses", '<a href="https://x.example/a (b)">[go]</a>', "[go](https://x.example/a%20%28b%29)"],
    ["escapes already in the address are kept", '<a href="https://x.example/a%20b">x</a>', "[x](https://x.example/a%20b)"],
    ["http link keeps its text only", '<a href="http://x.example/">text</a>', "text"],
    ["https image", '<p>see</p><img src="https://x.example/i.png" alt="[pic]">', "see  \n![pic](https://x.example/i.png)"],
    ["other image dropped", '<img src="http://x.example/i.png" alt="pic">after', "after"],
    ["forms and buttons disappear", "<form><input value=v><button>Go</button></form><svg><text>s</text></svg>kept", "kept"],
    ["a rule", "<p>a</p><hr><p>b</p>", "a  \n***  \nb"],
    ["line breaks", "one<br>two", "one  \ntwo"],
    ["layout white space is not code", "<div>\n        <p>\n          Indented text\n        </p>\n      </div>", "Indented text"],
    // Text is the operator's words, never markup.
    ["escaped angle brackets stay text", "<p>支持 &lt;Windows&gt; &amp;copy;</p>", "支持 \\<Windows\\> \\&copy;"],
    ["a heading mark in text", "<p># 3 台设备</p>", "\\# 3 台设备"],
    ["a list mark in text", "<p>1. 不限速</p><p>- 不限设备</p><div>+ 1) 客服</div>", "1\\. 不限速  \n\\- 不限设备  \n\\+ 1) 客服"],
    ["emphasis marks in text", "<p>*30* 天 __init__ ~~x~~ `y` a|b</p>", "\\*30\\* 天 \\_\\_init\\_\\_ \\~\\~x\\~\\~ \\`y\\` a\\|b"],
    ["a line that would underline the one before", "标题<br>===", "标题  \n\\==="],
    ["a link's text with brackets and marks", '<a href="https://x.example/">[*go*]</a>', "[\\*go\\*](https://x.example/)"],
    ["table rows end in a line break", "<table><tr><th>套餐</th><th>价格</th></tr><tr><td>月付</td><td>10 元</td></tr></table>after", "套餐 价格  \n月付 10 元  \nafter"],
  ])("%s", (_, html, expected) => expect(htmlToMarkdown(html)).toBe(expected));

  it("shows the operator's text as written once rendered", () => {
    const html = "<p>支持 &lt;Windows&gt;</p><p># 3 台设备</p><p>1. 不限速</p><p>*30* 天</p><p>__init__</p><table><tr><td>月付</td><td>10 元</td></tr><tr><td>年付</td><td>100 元</td></tr></table>";
    const { container } = render(<RichText value={htmlToMarkdown(html)} />);
    expect(container.querySelectorAll("h1, h2, h3, ol, ul, li, em, strong, table")).toHaveLength(0);
    const shown = container.textContent ?? "";
    for (const words of ["支持 <Windows>", "# 3 台设备", "1. 不限速", "*30* 天", "__init__", "月付 10 元", "年付 100 元"]) expect(shown).toContain(words);
    expect(shown).not.toContain("10 元年付");
  });

  it("reads at most 200,000 characters", () => {
    expect(htmlToMarkdown(`${"a".repeat(200_000)}TAIL`)).toBe("a".repeat(200_000));
  });
});
