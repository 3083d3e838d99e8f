import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { PreferencesProvider, usePreferences } from "../../preferences/PreferencesProvider";
import { answerAccount } from "../../test/accountBackend";
import { NotificationHub } from "./NotificationHub";
import { noticePush, type NoticeItem } from "./rules";

const EMAIL = "demo@lanfan.example";

// The socket is the operator's; here it never opens.
class QuietSocket {
  onopen = null;
  onmessage = null;
  onclose = null;
  onerror = null;
  close() {}
}

function Preference({ seen }: { seen: (on: boolean) => void }) {
  seen(usePreferences().preferences.notifications);
  return null;
}

describe("the notification hub in the window", () => {
  let backend: FakeBackend;
  let restore: () => void = () => {};
  let permission: string;
  let notices: NoticeItem[];

  const commands = (name: string) => backend.calls.filter((c) => c.command === name).map((c) => c.args);
  const mount = (onItems: (items: NoticeItem[]) => void = () => undefined) => {
    const preference: boolean[] = [];
    render(
      <PreferencesProvider>
        <Preference seen={(on) => preference.push(on)} />
        <NotificationHub email={EMAIL} appName="岚帆加速器" onItems={onItems} onSupportUnread={() => undefined} externalSupport={false} />
      </PreferencesProvider>,
    );
    return preference;
  };

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    vi.stubGlobal("WebSocket", QuietSocket);
    localStorage.clear();
    permission = "granted";
    notices = [];
    backend = createFakeBackend();
    answerAccount(backend, {
      notifications: () => notices,
      "support-read": () => ({ unread: 0 }),
      "support-ticket": () => ({ ticket: "t" }),
    });
    backend.on("account_gateway", () => "https://api.example.test");
    backend.on("notification_permission", (args) => {
      if (permission === "prompt" && args.request === true) permission = "granted";
      return { status: permission, appName: "岚帆加速器" };
    });
    for (const command of ["shell.notification.notify", "shell.window.show", "shell.window.unminimize", "shell.window.set_focus"]) {
      backend.on(command, () => null);
    }
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    restore();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("asks for permission the system has not decided and turns the preference on once granted", async () => {
    permission = "prompt";
    const preference = mount();
    await waitFor(() => expect(preference.at(-1)).toBe(true));
    expect(commands("notification_permission")).toEqual(expect.arrayContaining([{ request: false }, { request: true }]));
  });

  it("shows new notices with the application's name and the data that brings the click back", async () => {
    notices = [{ id: 9, kind: "announcement", title: "岚帆加速器 · 新功能", body: "<b>上线</b>了", created_at: 0, is_read: false }];
    mount();
    await waitFor(() => expect(commands("shell.notification.notify")).toHaveLength(1));
    expect(commands("shell.notification.notify")[0]).toEqual({ title: "岚帆加速器", body: "新功能\n上线了", extra: noticePush(notices[0]!) });
  });

  it.each([
    ["en", "System notice\nNew **lines** [Image]"],
    ["ru", "Системное уведомление\nNew **lines** [Изображение]"],
  ] as const)("speaks the window's language in what it adds to a notification (%s)", async (language, body) => {
    localStorage.setItem("corvane.ui-preferences.v1", JSON.stringify({ theme: "light", language, languageSource: "manual", notifications: true }));
    notices = [{ id: 9, kind: "announcement", title: "岚帆加速器", body: "New \\*\\*lines\\*\\* ![](https://x.example/a.png)", created_at: 0, is_read: false }];
    mount();
    await waitFor(() => expect(commands("shell.notification.notify")).toHaveLength(1));
    expect(commands("shell.notification.notify")[0]).toMatchObject({ title: "岚帆加速器", body });
  });

  it("shows nothing while the system refuses notifications", async () => {
    permission = "denied";
    notices = [{ id: 9, kind: "announcement", title: "新功能", body: "", created_at: 0, is_read: false }];
    const items: NoticeItem[][] = [];
    mount((list) => items.push(list));
    await waitFor(() => expect(items.at(-1)).toHaveLength(1));
    expect(commands("shell.notification.notify")).toEqual([]);
  });

  it("brings the window forward and opens what a clicked notification names, and nothing for a foreign payload", async () => {
    mount();
    await waitFor(() => expect(commands("notification_permission").length).toBeGreaterThan(0));
    const opened: unknown[] = [];
    const take = (event: Event) => opened.push((event as CustomEvent).detail);
    window.addEventListener("corvane.open-push", take);
    try {
      const push = noticePush({ id: 4, kind: "marketing", title: "活动", body: "", created_at: 0, is_read: false });
      await act(async () => {
        backend.push("shell.notification.action-performed", { ...push, version: 2 });
        backend.push("corvane.native-push", { version: 1, target: { screen: "settings" } });
        backend.push("shell.notification.action-performed", push);
      });
      await waitFor(() => expect(opened).toEqual([push]));
      expect(commands("shell.window.show")).toHaveLength(1);
      expect(commands("shell.window.set_focus")).toHaveLength(1);
    } finally {
      window.removeEventListener("corvane.open-push", take);
    }
  });
});
