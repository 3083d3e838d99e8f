import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { PreferencesProvider } from "../../preferences/PreferencesProvider";
import { answerAccount, type AccountAnswers } from "../../test/accountBackend";
import { MARK_FAILED_TEXT, readKey } from "./centre";
import { NoticesDialog } from "./NoticesDialog";
import type { NoticeItem } from "./rules";

const EMAIL = "demo@lanfan.example";
const ORIGIN = "https://api.example.test:8443";
const HELP_IMAGE = `${ORIGIN}/api/client/help-images/${"A".repeat(43)}`;
const now = Math.floor(Date.now() / 1000);

const notice = (id: number, kind: NoticeItem["kind"], extra: Partial<NoticeItem> = {}): NoticeItem => ({
  id,
  kind,
  title: `${kind} ${id}`,
  body: `正文 ${id}`,
  created_at: now - (100 - id) * 60,
  is_read: false,
  ...extra,
});

const marks = (backend: FakeBackend) =>
  backend.calls.filter((c) => c.command === "account_request" && c.args.action === "notification-read").map((c) => (c.args.payload as { ids: number[] }).ids);

// The dialog as the root page holds it: the list, with `is_read` set for what became read.
function Centre({ initial, noticeId = null, onRead }: { initial: NoticeItem[]; noticeId?: number | null; onRead?: (ids: number[]) => void }) {
  const [items, setItems] = useState(initial);
  const [open, setOpen] = useState(true);
  return (
    <PreferencesProvider>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <NoticesDialog
        notices={items}
        noticeId={noticeId}
        open={open}
        onClose={() => setOpen(false)}
        email={EMAIL}
        onRead={(ids) => {
          onRead?.(ids);
          setItems((was) => was.map((n) => (ids.includes(n.id) ? { ...n, is_read: true } : n)));
        }}
      />
    </PreferencesProvider>
  );
}

describe("the notices centre", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let answers: AccountAnswers;
  let refreshes: number;
  const countRefresh = () => refreshes++;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    localStorage.clear();
    refreshes = 0;
    window.addEventListener("corvane.notifications-refresh", countRefresh);
    backend = createFakeBackend();
    answers = { "notification-read": (payload) => ({ ids: payload.ids }) };
    answerAccount(backend, answers);
    backend.on("account_gateway", () => ORIGIN);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    window.removeEventListener("corvane.notifications-refresh", countRefresh);
    restore();
    vi.restoreAllMocks();
  });

  it("shows both categories with their unread counts, lists one newest first, and marks a notice read when it is read", async () => {
    const read: number[][] = [];
    render(<Centre initial={[notice(1, "announcement"), notice(2, "marketing"), notice(3, "marketing"), notice(4, "marketing", { is_read: true })]} onRead={(ids) => read.push(ids)} />);
    expect(refreshes).toBe(1);
    const marketing = screen.getByTestId("notices-category-marketing");
    expect(marketing.textContent).toContain("活动消息");
    expect(marketing.textContent).toContain("marketing 4");
    expect(within(marketing).getByText("2")).toBeTruthy();

    fireEvent.click(marketing);
    const cards = document.querySelectorAll(".message-preview-card");
    expect([...cards].map((c) => c.getAttribute("data-notice-id"))).toEqual(["4", "3", "2"]);
    expect([...cards].map((c) => c.classList.contains("is-unread"))).toEqual([false, true, true]);

    fireEvent.click(cards[1]!);
    await waitFor(() => expect(marks(backend)).toEqual([[3]]));
    expect(read).toEqual([[3]]);
    expect(document.querySelector(".messages-reading")?.textContent).toContain("正文 3");
    expect(JSON.parse(localStorage.getItem(readKey(EMAIL))!)).toEqual([3]);

    // Back leads to the category, then the overview, then closes.
    fireEvent.click(screen.getByTestId("notices-back"));
    expect(document.querySelectorAll(".message-preview-card")).toHaveLength(3);
    fireEvent.click(screen.getByTestId("notices-back"));
    expect(document.querySelector(".messages-overview")).not.toBeNull();
    fireEvent.click(screen.getByTestId("notices-back"));
    await waitFor(() => expect(screen.queryByTestId("notices-dialog")).toBeNull());
  });

  it("marks all unread of a category in one request, and the sent ids when the answer names none", async () => {
    answers["notification-read"] = () => ({});
    const many = Array.from({ length: 150 }, (_, i) => notice(i + 1, "marketing"));
    render(<Centre initial={[notice(900, "announcement"), ...many]} />);
    fireEvent.click(screen.getByTestId("notices-category-marketing"));
    fireEvent.click(screen.getByRole("button", { name: "全部标为已读" }));
    await waitFor(() => expect(marks(backend)).toHaveLength(1));
    expect([...marks(backend)[0]!].sort((a, b) => a - b)).toEqual(many.map((n) => n.id));
    await waitFor(() => expect(document.querySelectorAll(".message-preview-card.is-unread")).toHaveLength(0));
    // The other category keeps its unread notice.
    fireEvent.click(screen.getByTestId("notices-back"));
    expect(within(screen.getByTestId("notices-category-announcement")).getByText("1")).toBeTruthy();
    expect((screen.getByRole("button", { name: "全部标为已读" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps a failed marking pending and sends the same ids again on retry", async () => {
    let fail = true;
    answers["notification-read"] = (payload) => {
      if (fail) throw "服务器内部错误";
      return { ids: payload.ids };
    };
    render(<Centre initial={[notice(1, "announcement"), notice(2, "announcement")]} />);
    fireEvent.click(screen.getByRole("button", { name: "全部标为已读" }));
    expect(await screen.findByText(MARK_FAILED_TEXT)).toBeTruthy();
    expect(within(screen.getByTestId("notices-category-announcement")).getByText("2")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(marks(backend)).toHaveLength(2));
    expect(marks(backend)[1]).toEqual(marks(backend)[0]);
    await waitFor(() => expect(screen.queryByText(MARK_FAILED_TEXT)).toBeNull());
  });

  it("shows the hub's refresh failure for this account only, and retry asks for a refresh", async () => {
    render(<Centre initial={[]} />);
    const status = (email: string, error: string) =>
      act(() => void window.dispatchEvent(new CustomEvent("corvane.notifications-status", { detail: { email, loading: false, error } })));
    status("other@lanfan.example", "消息刷新失败，请检查网络后重试");
    expect(screen.queryByTestId("notices-feedback")).toBeNull();
    status(EMAIL, "消息刷新失败，请检查网络后重试");
    expect(screen.getByTestId("notices-feedback").textContent).toContain("消息刷新失败");
    expect(screen.getAllByText("暂无消息")).toHaveLength(2);
    const before = refreshes;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(refreshes).toBe(before + 1);
  });

  it("opens on the notice a notification named, or on the overview when it is gone", async () => {
    const { unmount } = render(<Centre initial={[notice(5, "announcement", { body: `看图 ![示意](${HELP_IMAGE})` })]} noticeId={5} />);
    expect(document.querySelector(".messages-reading")).not.toBeNull();
    // The picture enlarges in its own preview.
    // Once the operator's origin is known, the help picture is its own.
    await act(async () => undefined);
    fireEvent.click(document.querySelector<HTMLImageElement>("img.rich-image[alt='示意']")!);
    const preview = screen.getByTestId("notice-image-preview");
    expect(preview.getAttribute("role")).toBe("dialog");
    expect(within(preview).getByText("图片预览")).toBeTruthy();
    expect(preview.querySelector("img")!.getAttribute("src")).toBe(HELP_IMAGE);
    // It stands over the window, not inside the centre, and Escape leaves the centre open.
    expect(screen.getByTestId("notices-dialog").contains(preview)).toBe(false);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByTestId("notice-image-preview")).toBeNull();
    expect(document.querySelector(".messages-reading")).not.toBeNull();
    fireEvent.click(document.querySelector<HTMLImageElement>("img.rich-image[alt='示意']")!);
    fireEvent.click(within(screen.getByTestId("notice-image-preview")).getByRole("button", { name: "关闭图片预览" }));
    expect(screen.queryByTestId("notice-image-preview")).toBeNull();
    expect(document.querySelector(".messages-reading")).not.toBeNull();
    unmount();

    render(<Centre initial={[notice(5, "announcement")]} noticeId={77} />);
    expect(document.querySelector(".messages-overview")).not.toBeNull();
  });
});
