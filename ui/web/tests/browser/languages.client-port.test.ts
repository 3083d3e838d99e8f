// Every screen, dialog and extra window of the front end in English and Russian, in chromium
// against the real backend and the operator stand-in: no Chinese (characters or full-width
// punctuation) shows anywhere on the page, in its text or in the names, titles, placeholders and
// alternative texts it gives, except inside what the operator wrote (plan, device and line names,
// notices, help articles, messages). The desktop notifications the page sends and the support
// windows, which learn a change of language from the main window, are held to the same rule.
// A client-port file: the signed-in page connects the account's lines on the client's own port.
import type { Page, Response } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Language } from "../../src/i18n/language";
import { plainText } from "../../src/main/richtext/document";
import { plainBody } from "../../src/main/notices/rules";
import { operatorAdmin, startBackend, type Backend } from "../harness/backend";
import { openPage, type OpenedPage } from "../harness/chromium";
import { pageOptionsFor } from "../harness/mainPage";
import {
  MAIN_SCREENS,
  MEDIA_WINDOW,
  MENU_WINDOW,
  painted,
  PREFERENCES_KEY,
  showScreen,
  SIGNED_OUT_READY,
  SIGNED_OUT_SCREENS,
  startIn,
  startScreensBackend,
  startSignedOutBackend,
  windowListening,
  WINDOW_SHOTS,
  type Screen,
  type ScreensBackend,
} from "../harness/screens";

const CHINESE = /[\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u;
const LANGUAGES = [
  { language: "en", tag: "en" },
  { language: "ru", tag: "ru" },
] as const;

// Answers of the commands that carry what the operator wrote (and the lines it hands out, the
// kernel's view of them, the application's own name).
const OPERATOR_COMMANDS = new Set([
  "account_request",
  "nodes_list",
  "node_current",
  "subscriptions_list",
  "update_check",
  "connection_policy_cached",
  "connection_stats",
  "core_logs",
  "notification_permission",
  "maintenance_proxy_state",
  "maintenance_proxy_entries",
  "support_preview",
]);

// The operator's texts as the page received them, with the forms the page derives from them.
class OperatorTexts {
  private readonly texts = new Set<string>();
  private readonly reading = new Set<Promise<void>>();

  watch(page: Page): void {
    page.on("response", (response) => this.read(response));
    page.on("websocket", (socket) => socket.on("framereceived", ({ payload }) => this.addJson(String(payload))));
  }

  private read(response: Response): void {
    const url = new URL(response.url());
    if (url.hostname !== "ipc.localhost" || response.status() !== 200) return;
    if (!OPERATOR_COMMANDS.has(decodeURIComponent(url.pathname.slice(1)))) return;
    const reading = response
      .text()
      .then((text) => this.addJson(text))
      .catch(() => undefined)
      .finally(() => this.reading.delete(reading));
    this.reading.add(reading);
  }

  private addJson(text: string): void {
    try {
      this.addValue(JSON.parse(text));
    } catch {
      this.add(text);
    }
  }

  private addValue(value: unknown): void {
    if (typeof value === "string") this.add(value);
    else if (Array.isArray(value)) value.forEach((item) => this.addValue(item));
    else if (value !== null && typeof value === "object") Object.values(value).forEach((item) => this.addValue(item));
  }

  add(text: string): void {
    if (!CHINESE.test(text)) return;
    // A text inside a text (a JSON document, a support message's payload).
    if (/^\s*[[{]/.test(text)) this.addJson(text);
    // The words without Markdown's markers or HTML's tags, and a notice's preview line.
    const untagged = text.replace(/<[^>]*>/g, "\n");
    // A line's name may lead with its country's flag, which the page leaves out.
    const unflagged = text.replace(/^\p{RI}{2}\s*/u, "");
    for (const form of [text, unflagged, untagged, String(plainText(text)), String(plainText(untagged)), ...LANGUAGES.map(({ language }) => plainBody(text, language))]) {
      for (const line of [form, ...form.split("\n")]) {
        const normal = normalised(line);
        if (CHINESE.test(normal)) this.texts.add(normal);
      }
    }
  }

  async settled(): Promise<string[]> {
    while (this.reading.size > 0) await Promise.all([...this.reading]);
    // Longest first, so a name is taken out whole before a shorter one inside it.
    return [...this.texts].sort((a, b) => b.length - a.length);
  }
}

const normalised = (text: string) => text.replace(/\s+/g, " ").trim();

interface Shown {
  where: string;
  text: string;
  // Inside rendered rich text, which splits the operator's words into pieces.
  rich: boolean;
  // The whole text of the element a piece of punctuation stands in.
  context: string;
}

// Every text and every name, title, placeholder, alternative text and value the page shows or
// gives (hidden parts included), outside frames, which are the operator's own pages.
function collect(): Shown[] {
  const found: Shown[] = [];
  const describe = (element: Element) => {
    const test = element.closest("[data-testid]")?.getAttribute("data-testid");
    return `${element.tagName.toLowerCase()}${element.className && typeof element.className === "string" ? `.${element.className.split(/\s+/).slice(0, 2).join(".")}` : ""}${test ? ` in ${test}` : ""}`;
  };
  const rich = (element: Element) => element.closest(".rich-text, .knowledge-markdown") !== null;
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node instanceof Element) {
      if (node.tagName === "SCRIPT" || node.tagName === "STYLE") continue;
      for (const name of ["aria-label", "title", "placeholder", "alt", "data-tooltip", "aria-valuetext", "aria-roledescription"]) {
        const value = node.getAttribute(name);
        if (value) found.push({ where: `${describe(node)} [${name}]`, text: value, rich: false, context: value });
      }
      if ((node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement) && node.value) {
        found.push({ where: `${describe(node)} [value]`, text: node.value, rich: false, context: node.value });
      }
    } else if (node.parentElement && node.textContent) {
      const parent = node.parentElement;
      if (parent.tagName === "SCRIPT" || parent.tagName === "STYLE") continue;
      found.push({ where: describe(parent), text: node.textContent, rich: rich(parent), context: parent.textContent ?? "" });
    }
  }
  found.push({ where: "title", text: document.title, rich: false, context: document.title });
  return found;
}

// What is left Chinese once the operator's words are taken out.
function leftChinese(shown: Shown[], operator: string[]): string[] {
  const inOperator = (text: string) => operator.some((said) => said.includes(text));
  const faults: string[] = [];
  for (const { where, text, rich, context } of shown) {
    const normal = normalised(text);
    if (!CHINESE.test(normal)) continue;
    // Rich text is pieces of one operator text.
    if (rich && inOperator(normal)) continue;
    let rest = normal;
    for (const said of operator) if (said.length > 1) rest = rest.split(said).join(" ");
    if (!CHINESE.test(rest)) continue;
    // Punctuation alone may be a piece of the operator's formatted text.
    if (!/\p{Script=Han}/u.test(rest) && inOperator(normalised(context))) continue;
    faults.push(`${where}: ${JSON.stringify(normal)}`);
  }
  return [...new Set(faults)];
}

async function chineseOn(page: Page, texts: OperatorTexts): Promise<string[]> {
  const shown = await page.evaluate(collect);
  return leftChinese(shown, await texts.settled());
}

// The same screen at the smallest size shows the same texts; each screen once.
function distinct(screens: readonly Screen[]): Screen[] {
  const names = new Set(screens.map((screen) => screen.name));
  return screens.filter((screen) => !(screen.name.endsWith("-small") && names.has(screen.name.slice(0, -"-small".length))));
}

// Each screen is opened afresh; a loaded machine makes that slower, never wrong.
const SCREEN_LIMIT = { timeout: 120_000 };

describe("the signed-in window in English and Russian", () => {
  let screens: ScreensBackend;
  let opened: OpenedPage;
  const texts = new OperatorTexts();

  beforeAll(async () => {
    screens = await startScreensBackend();
    opened = await openPage(pageOptionsFor(screens.backend));
    texts.watch(opened.page);
  }, 180_000);

  afterAll(async () => {
    await opened?.close();
    await screens?.stop();
  });

  // First, while the operator's own support widget (one of the screens below) is off: staff
  // replies are announced only without it.
  it.each(LANGUAGES)("sends desktop notifications in $tag", SCREEN_LIMIT, async ({ language, tag }) => {
    const { backend } = screens;
    const shown = async () => (await backend.bridge.call<{ texts: string[] }>("test.notifications")).texts;
    await startIn(opened.page, `${opened.origin}/`, language, "light");
    await opened.page.getByTestId("toolbar").waitFor();
    // A notice titled with the application's name alone is announced under its kind's label.
    const appName = (await backend.bridge.call<{ appName: string }>("notification_permission", { request: false })).appName;
    const body = `**新版本** ${tag} 已上线 ![](https://www.lanfan.example/a.png)`;
    const reply = `您好 ${tag} ![](https://www.lanfan.example/b.png)`;
    // The page hears of a staff reply over its sockets (the notification hub's and the chat's).
    await expect
      .poll(async () => (await operatorAdmin<{ open: number }>(backend.operator, "GET", "/support/sockets")).open, { timeout: 60_000 })
      .toBe(2);
    await operatorAdmin(backend.operator, "POST", "/notices", { kind: "announcement", title: appName, body });
    await operatorAdmin(backend.operator, "POST", "/support/reply", { email: "demo@lanfan.example", body: reply });
    const ours = async () => (await shown()).filter((text) => text.includes(` ${tag} `));
    await expect.poll(async () => (await ours()).length, { timeout: 60_000 }).toBe(2);
    for (const said of [appName, body, reply]) texts.add(said);
    const operator = await texts.settled();
    expect(leftChinese((await ours()).map((text) => ({ where: "notification", text, rich: false, context: text })), operator)).toEqual([]);
  });

  for (const screen of distinct(MAIN_SCREENS)) {
    for (const { language, tag } of LANGUAGES) {
      it(`${screen.name} (${tag})`, SCREEN_LIMIT, async () => {
        await showScreen(opened, screen, language, "light", screens.backend);
        expect(await chineseOn(opened.page, texts)).toEqual([]);
      });
    }
  }
});

describe("the support windows in English and Russian", () => {
  let backend: Backend;
  const pages = new Map<string, OpenedPage>();
  const texts = new OperatorTexts();

  beforeAll(async () => {
    backend = await startBackend();
    for (const label of [MENU_WINDOW, MEDIA_WINDOW]) {
      const opened = await openPage({ ...pageOptionsFor(backend), label });
      texts.watch(opened.page);
      pages.set(label, opened);
    }
  }, 180_000);

  afterAll(async () => {
    for (const opened of pages.values()) await opened.close();
    await backend?.stop();
  });

  for (const shot of WINDOW_SHOTS) {
    for (const { language, tag } of LANGUAGES) {
      // The window is made ahead in the language of its start, and the user changes the
      // language in the main window before using it.
      it(`${shot.name} (${tag}), after a change of language`, SCREEN_LIMIT, async () => {
        const { page, origin, context } = pages.get(shot.label)!;
        await page.setViewportSize(shot.viewport);
        await startIn(page, `${origin}${shot.address}`, "zh-CN", "light");
        await windowListening(backend, shot.label, page);
        const main = await context.newPage();
        try {
          await main.goto(`${origin}/robots.txt`);
          await main.evaluate(
            ([key, record]) => localStorage.setItem(key, record),
            [PREFERENCES_KEY, JSON.stringify({ theme: "light", language, languageSource: "manual", notifications: false })] as const,
          );
        } finally {
          await main.close();
        }
        await page.waitForFunction((wanted) => document.documentElement.lang === wanted, language);
        await shot.show(page, language as Language);
        await page.waitForSelector(shot.ready, { state: "attached" });
        await painted(page);
        expect(await chineseOn(page, texts)).toEqual([]);
      });
    }
  }
});

describe("the sign-in screens in English and Russian", () => {
  let backend: Backend;
  let opened: OpenedPage;
  const texts = new OperatorTexts();

  beforeAll(async () => {
    backend = await startSignedOutBackend();
    opened = await openPage(pageOptionsFor(backend));
    texts.watch(opened.page);
  }, 180_000);

  afterAll(async () => {
    await opened?.close();
    await backend?.stop();
  });

  for (const screen of SIGNED_OUT_SCREENS.filter((candidate) => !candidate.name.endsWith("-small") || candidate.name === "forgot-small")) {
    for (const { language, tag } of LANGUAGES) {
      it(`${screen.name} (${tag})`, SCREEN_LIMIT, async () => {
        const { page, origin } = opened;
        await page.setViewportSize(screen.viewport);
        await startIn(page, `${origin}/`, language, "light");
        await page.waitForSelector(SIGNED_OUT_READY);
        await screen.open?.(page);
        await painted(page);
        expect(await chineseOn(page, texts)).toEqual([]);
      });
    }
  }
});
