// The root page while the support chat holds a conversation: the toolbar gives way to the
// conversation's own header and the window buttons float, and it comes back whenever no
// conversation shows (ended, another page, the chat removed).
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { PAGE_EVENTS } from "../bridge/events";
import { createFakeBackend, type FakeBackend } from "../bridge/fakeBackend";
import { App } from "../start/App";
import MainApp from "./MainApp";
import { resetPolicyStore } from "./stores/policy";
import { resetServiceStatusStore } from "./stores/serviceStatus";
import { answerAnIdleClient, answerAsSignedIn } from "./testing/signedIn";
import { OpeningSocket } from "./testing/openingSocket";

const messages = [
  { id: 1, sender: "user", type: "text", body: "网页打不开了", created_at: 1_760_000_000, nonce: "user:a" },
  { id: 2, sender: "admin", type: "text", body: "请问是哪条线路？", created_at: 1_760_000_060, nonce: null },
];

describe("the toolbar during a support conversation", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    vi.stubGlobal("WebSocket", OpeningSocket);
    OpeningSocket.opened = [];
    resetPolicyStore();
    resetServiceStatusStore();
    backend = createFakeBackend();
    answerAnIdleClient(backend);
    backend.on("shell_window_action", () => false);
    answerAsSignedIn(backend);
    // The support actions join the signed-in account's answers.
    const signedIn = createFakeBackend();
    answerAsSignedIn(signedIn);
    const account = (args: Record<string, unknown>) => {
      if (args.action === "support-ticket") return { ticket: "t-1" };
      if (args.action === "support-messages") return messages;
      if (args.action === "support-read") return { admin_read: 0, user_read: 2, closed_through: 0 };
      if (args.action === "support-policy") return { image: true };
      return signedIn.transport.call("account_request", args);
    };
    backend.on("account_request", account);
    backend.on("account_gateway", () => "https://op.example");
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.unstubAllGlobals();
  });

  const sidebar = () => within(screen.getByTestId("sidebar"));
  const main = () => document.querySelector("main")!;
  const toolbarShown = () => screen.queryByTestId("toolbar") !== null;

  it("gives way while a conversation shows and comes back when it ends or the page leaves", async () => {
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(sidebar().getByRole("button", { name: "联系客服" })).toBeTruthy());
    expect(toolbarShown()).toBe(true);

    fireEvent.click(sidebar().getByRole("button", { name: "联系客服" }));
    await waitFor(() => expect(screen.getByTestId("support-header")).toBeTruthy());
    expect(toolbarShown()).toBe(false);
    expect(main().classList.contains("support-main")).toBe(true);
    // The window buttons stay, floating over the page.
    expect(screen.getByRole("group", { name: "窗口控制" }).className).toContain("fixed");

    // Another page has its toolbar; the conversation takes it away again on return.
    fireEvent.click(sidebar().getByRole("button", { name: "加速" }));
    expect(toolbarShown()).toBe(true);
    expect(main().classList.contains("support-main")).toBe(false);
    fireEvent.click(sidebar().getByRole("button", { name: "联系客服" }));
    expect(toolbarShown()).toBe(false);

    fireEvent.click(screen.getByTestId("support-end"));
    await waitFor(() => expect(screen.getByTestId("support-welcome")).toBeTruthy());
    expect(toolbarShown()).toBe(true);

    // A new message starts a conversation; clearing the support cache removes the chat with it.
    act(() => OpeningSocket.receive({ id: 3, sender: "admin", type: "text", body: "还在吗？", created_at: 1_760_000_200, nonce: null }));
    await waitFor(() => expect(toolbarShown()).toBe(false));
    act(() => void window.dispatchEvent(new CustomEvent(PAGE_EVENTS.supportCacheClear)));
    await waitFor(() => expect(screen.queryByTestId("support-page")).toBeNull());
    expect(toolbarShown()).toBe(true);
    expect(main().classList.contains("support-main")).toBe(false);
  }, 60_000);

  it("comes back when the operator closes the conversation", async () => {
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(sidebar().getByRole("button", { name: "联系客服" })).toBeTruthy());
    fireEvent.click(sidebar().getByRole("button", { name: "联系客服" }));
    await waitFor(() => expect(toolbarShown()).toBe(false));
    act(() => OpeningSocket.receive({ type: "conversation-closed", id: 2 }));
    await waitFor(() => expect(screen.getByTestId("support-welcome")).toBeTruthy());
    expect(toolbarShown()).toBe(true);
  });
});
