import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { STORAGE_KEYS } from "../../preferences/storage";
import { App } from "../../start/App";
import { HELP } from "../stores/navigation";
import { requestPageRefresh } from "../stores/pageRefresh";
import { HelpCentre } from "./HelpCentre";
import { acceptHelpArticles, helpArticles, reloadStoredHelpArticles, HELP_CONTENT_EVENT } from "../stores/helpCentre";

const article = (id: string, category: string, title: string, body: string, extra: Record<string, unknown> = {}) => ({
  id,
  category,
  title,
  body,
  ...extra,
});

const RICH_BODY = JSON.stringify({
  format: "corvane-richtext",
  version: 1,
  doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "安装后台服务后即可使用 TUN" }] }] },
});

const OPERATOR_ARTICLES = [
  article("start", "新手入门", "如何开始使用", "1. 登录账号\n2. 选择线路"),
  article("tun", "常见问题", "什么是 TUN 模式", RICH_BODY),
  article("old", "常见问题", "旧版说明", "停用", { disabled: true }),
  article("pay", "新手入门", "如何付款", "| 方式 | 说明 |\n|---|---|\n| 余额 | 即时到账 |\n\n[支付说明](https://pay.example/help)"),
];

describe("help articles", () => {
  it("keeps at most 200 valid stored articles and never takes disabled ones", () => {
    const stored = Array.from({ length: 250 }, (_, index) => article(`a${index}`, "c", `t${index}`, "b"));
    localStorage.setItem(STORAGE_KEYS.helpContent, JSON.stringify([{ id: "x", title: "no body" }, ...stored]));
    reloadStoredHelpArticles();
    expect(helpArticles()).toHaveLength(200);
    expect(helpArticles()[0]!.id).toBe("a0");

    localStorage.setItem(STORAGE_KEYS.helpContent, "not json");
    reloadStoredHelpArticles();
    expect(helpArticles()).toEqual([]);

    const heard = vi.fn();
    window.addEventListener(HELP_CONTENT_EVENT, heard);
    acceptHelpArticles([...OPERATOR_ARTICLES, ...stored]);
    window.removeEventListener(HELP_CONTENT_EVENT, heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(helpArticles()).toHaveLength(200);
    expect(helpArticles().some((item) => item.id === "old")).toBe(false);
    expect(helpArticles()[0]).toEqual(OPERATOR_ARTICLES[0]);
    const written = JSON.parse(localStorage.getItem(STORAGE_KEYS.helpContent)!) as { id: string }[];
    expect(written.map((item) => item.id)).toEqual(helpArticles().map((item) => item.id));

    // A configuration without a list changes nothing.
    acceptHelpArticles(undefined);
    expect(helpArticles()).toHaveLength(200);
  });
});

describe("help centre", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    acceptHelpArticles([]);
    backend = createFakeBackend();
    backend.on("account_open_https", () => null);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  // The root page's toolbar refresh, as the page sees it.
  const refresh = () => act(() => requestPageRefresh(HELP).then(() => undefined));
  const groups = () =>
    screen.queryAllByTestId("help-group").map((group) => [
      group.querySelector("h3")!.textContent,
      ...within(group).getAllByRole("button").map((button) => button.textContent),
    ]);

  it("loads the operator's articles on refresh, groups and searches them, and opens one in a sheet", async () => {
    let fail = true;
    backend.on("account_request", (args) => {
      expect(args).toEqual({ action: "config", payload: {} });
      if (fail) throw "网络连接失败";
      return { application_id: "app", settings: { help_articles: OPERATOR_ARTICLES } };
    });
    render(<App mode="main" main={<HelpCentre brand={{ name: "岚帆加速器" }} />} />);
    expect(screen.getByText("您好，请问如何帮助您？")).toBeTruthy();
    expect(screen.getByTestId("help-empty").textContent).toBe("暂无帮助文章，请稍后再来。");

    await refresh();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("网络连接失败");
    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "重新加载" }));
    await waitFor(() => expect(groups()).toHaveLength(2));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(groups()).toEqual([
      ["新手入门", "如何开始使用", "如何付款"],
      ["常见问题", "什么是 TUN 模式"],
    ]);

    const search = screen.getByRole("searchbox", { name: "搜索帮助" });
    // The body's plain form is searched, also inside a rich-text document.
    fireEvent.change(search, { target: { value: "  后台服务 " } });
    expect(groups()).toEqual([["常见问题", "什么是 TUN 模式"]]);
    fireEvent.change(search, { target: { value: "新手" } });
    expect(groups()).toEqual([["新手入门", "如何开始使用", "如何付款"]]);
    fireEvent.change(search, { target: { value: "旧版" } });
    expect(screen.getByTestId("help-empty").textContent).toBe("没有找到相关问题");
    fireEvent.change(search, { target: { value: "" } });

    fireEvent.click(screen.getByRole("button", { name: "如何付款" }));
    const sheet = await screen.findByRole("dialog");
    expect(within(sheet).getByRole("heading", { name: "如何付款" })).toBeTruthy();
    expect(within(sheet).getByText("新手入门")).toBeTruthy();
    expect(sheet.querySelectorAll("table td")).toHaveLength(2);
    fireEvent.click(within(sheet).getByText("支付说明"));
    await waitFor(() =>
      expect(backend.calls.filter((call) => call.command === "account_open_https").map((call) => call.args)).toEqual([
        { target: "https://pay.example/help" },
      ]),
    );
    fireEvent.click(within(sheet).getByRole("button", { name: "关闭" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    // Another reader of the configuration (the account screen) replaces the list for every page.
    acceptHelpArticles([article("new", "公告", "新文章", "内容")]);
    await waitFor(() => expect(groups()).toEqual([["公告", "新文章"]]));
  });
});
