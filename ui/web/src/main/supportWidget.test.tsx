// The operator's support widget as the root page mounts it: the support page gives way, the frame
// covers only what the widget reports, and turning it off brings the support page back.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../bridge/bridge";
import { SHELL_ENDPOINT } from "../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../bridge/fakeBackend";
import { App } from "../start/App";
import MainApp from "./MainApp";
import { resetPolicyStore } from "./stores/policy";
import { resetServiceStatusStore } from "./stores/serviceStatus";
import { answerAnIdleClient, answerAsSignedIn } from "./testing/signedIn";

const GATEWAY = "https://gateway.example";

describe("external support widget", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let external: Record<string, unknown>;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    resetPolicyStore();
    resetServiceStatusStore();
    backend = createFakeBackend();
    external = { enabled: true, provider: "chat", key: "k1", extra: {} };
    answerAnIdleClient(backend, "linux");
    // The operator's settings as they stand when the page reads them.
    answerAsSignedIn(backend, {
      get support() {
        return { external };
      },
    });
    backend.on("account_gateway", () => GATEWAY);
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => restore());

  const frame = () => document.querySelector<HTMLIFrameElement>('iframe[title="第三方客服聊天"]');
  // The window over the frame that shows the widget's rectangle, as top, left, width and height.
  const shownPart = () => {
    const style = frame()!.parentElement!.style;
    return [style.top, style.left, style.width, style.height].join(" ");
  };
  const HIDDEN = "100vh 100vw 0vw 0vh";
  const sidebar = () => within(screen.getByTestId("sidebar"));
  const post = (data: unknown, origin = GATEWAY, source: unknown = frame()?.contentWindow) =>
    act(async () => window.dispatchEvent(new MessageEvent("message", { data, origin, source: source as Window })));

  it("replaces the support page with a frame that covers only the widget's rectangle", async () => {
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(frame()?.getAttribute("src")).toBe(`${GATEWAY}/api/client/support/external-widget?v=6`));
    const shown = frame()!;
    expect(shown.getAttribute("sandbox")).toBe("allow-scripts allow-forms allow-popups allow-same-origin");
    expect(shown.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(shownPart()).toBe(HIDDEN);
    expect(sidebar().queryByRole("button", { name: "联系客服" })).toBeNull();

    const layout = { type: "external-support-layout", bounds: { left: 700, top: 400, right: 800, bottom: 500 }, viewport: { width: 800, height: 500 } };
    await post(layout, "https://other.example");
    await post(layout, GATEWAY, window);
    expect(shownPart()).toBe(HIDDEN);
    await post(layout);
    expect(shownPart()).toBe("80vh 87.5vw 12.5vw 20vh");
    // The frame itself stays as large as the window, laid so that the widget's page meets the window's.
    expect([shown.style.top, shown.style.left, shown.style.width, shown.style.height].join(" ")).toBe("-80vh -87.5vw 100vw 100vh");
    // The page's toasts stand above the widget in the corner they share (a 1024 x 768 window).
    expect(document.documentElement.style.getPropertyValue("--toasts-bottom")).toBe("166px");

    // A support push cannot open the page the widget stands in for.
    await act(async () => window.dispatchEvent(new CustomEvent("corvane.open-push", { detail: { target: { screen: "support" } } })));
    await waitFor(() => expect(document.querySelector(".app")?.getAttribute("data-page")).toBe("加速"));
  });

  it("takes the frame away and brings the support page back when the operator turns it off", async () => {
    const asked = (action: string) => backend.calls.filter((call) => call.command === "account_request" && call.args.action === action).length;
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(frame()).not.toBeNull());
    // While the widget is on, the chat is the widget's: the notification hub refreshes the notices
    // but no longer asks for the support chat's unread count.
    const [unread, notices] = [asked("support-read"), asked("notifications")];
    await act(async () => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(asked("notifications")).toBeGreaterThan(notices));
    expect(asked("support-read")).toBe(unread);

    external = { ...external, enabled: false };
    await act(async () => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(frame()).toBeNull());
    await waitFor(() => expect(asked("support-read")).toBeGreaterThan(unread));
    fireEvent.click(sidebar().getByRole("button", { name: "联系客服" }));
    expect(document.querySelector(".app")?.getAttribute("data-page")).toBe("联系客服");
  });

  it("reads the settings again when the window gains focus during a read answered before a change", async () => {
    // The backend answers each settings read with the settings as they stood when it was asked;
    // the answers reach the page only once released.
    const held: (() => void)[] = [];
    let holding = true;
    const transport = {
      ...backend.transport,
      async call(command: string, args: Record<string, unknown>) {
        const answer = backend.transport.call(command, args);
        if (holding && command === "account_request" && args.action === "config") await new Promise<void>((done) => held.push(done));
        return answer;
      },
    };
    restore();
    restore = installBridge(createBridge(transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    external = { ...external, enabled: false };
    render(<App mode="main" main={<MainApp />} />);
    await waitFor(() => expect(held.length).toBeGreaterThan(0));
    external = { ...external, enabled: true };
    await act(async () => window.dispatchEvent(new Event("focus")));
    holding = false;
    await act(async () => held.splice(0).forEach((release) => release()));
    await waitFor(() => expect(frame()?.getAttribute("src")).toContain(GATEWAY));
  });

  it("builds the frame anew when the settings change, hidden until the widget reports again", async () => {
    render(<App mode="main" main={<MainApp />} />);
    // Messages count from the backend's origin once the backend has named it.
    await waitFor(() => expect(frame()?.getAttribute("src")).toContain(GATEWAY));
    await post({ type: "external-support-layout", bounds: { left: 0, top: 0, right: 400, bottom: 250 }, viewport: { width: 800, height: 500 } });
    const first = frame();
    expect(shownPart()).toBe("0vh 0vw 50vw 50vh");
    external = { ...external, key: "k2" };
    await act(async () => window.dispatchEvent(new CustomEvent("corvane.update-push")));
    await waitFor(() => expect(frame()).not.toBe(first));
    expect(shownPart()).toBe(HIDDEN);
  });
});
