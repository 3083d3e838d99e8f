import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { PreferencesProvider } from "../../preferences/PreferencesProvider";
import { Toaster } from "../../toast/Toaster";
import {
  cachedImage,
  currentAdvertisements,
  IMAGE_LIMIT_BYTES,
  imageUrl,
  loadImage,
  readAdvertisements,
  refreshAdvertisements,
  resetAdvertisements,
  storageKey,
  type Advertisement,
} from "../stores/advertisements";
import { externalTarget, HomeAdvertisements } from "./HomeAdvertisements";

const digest = (n: number) => n.toString(16).padStart(64, "0");
const ad = (n: number, extra: Partial<Advertisement> = {}): Advertisement => ({
  id: `advertisement_${String(n).padStart(8, "0")}`,
  title: `广告 ${n}`,
  digest: digest(n),
  mode: "internal",
  target: "套餐",
  ...extra,
});

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);

function imageAnswer(body: Uint8Array, type = "image/png", status = 200): Response {
  return new Response(body as BodyInit, { status, headers: { "content-type": type } });
}

describe("the advertisement list", () => {
  it("keeps the valid items of an answer and drops the malformed ones", () => {
    const good = ad(1);
    const answer = [
      good,
      "not an object",
      { ...ad(2), id: "short" },
      { ...ad(3), digest: "ABC" },
      { ...ad(4), mode: "link" },
      { ...ad(5), title: "x".repeat(121) },
      { ...ad(6), target: "x".repeat(2049) },
      { ...ad(7), extra: true },
    ];
    expect(readAdvertisements(answer)).toEqual([good, ad(7)]);
    expect(() => readAdvertisements({ items: [] })).toThrow("广告数据无效");
  });

  it.each([
    ["https://example.com/a b", "https://example.com/a%20b"],
    ["http://example.com/", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
  ])("opens %s as %s", (target, expected) => {
    expect(externalTarget(target)).toBe(expected);
  });
});

describe("advertisement images and refresh", () => {
  let backend: FakeBackend;
  let restore: () => void;
  let answer: unknown;
  let fetched: string[];
  let images: Map<string, () => Response>;

  beforeEach(() => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
    backend = createFakeBackend();
    answer = [ad(1), ad(2), ad(3), ad(4)];
    backend.on("account_request", (args) => (args.action === "advertisements" ? answer : {}));
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    fetched = [];
    images = new Map();
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      fetched.push(url);
      expect(init.credentials).toBe("omit");
      return (images.get(url) ?? (() => imageAnswer(PNG)))();
    });
    resetAdvertisements({ decode: async () => undefined, database: false });
    // The carousel library asks for what jsdom lacks; a page that never lays out needs no more.
    const quiet = () => undefined;
    vi.stubGlobal("matchMedia", () => ({ matches: false, addListener: quiet, removeListener: quiet, addEventListener: quiet, removeEventListener: quiet }));
    for (const name of ["IntersectionObserver", "ResizeObserver"])
      vi.stubGlobal(name, class {
        observe = quiet;
        unobserve = quiet;
        disconnect = quiet;
      });
  });
  afterEach(() => {
    restore();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    resetAdvertisements({ database: false });
  });

  it("loads each image once, however many ask, and keeps it as a data address", async () => {
    const [a, b] = await Promise.all([loadImage(ad(1)), loadImage(ad(1))]);
    expect(a).toBe("data:image/png;base64,iVBORw==");
    expect(b).toBe(a);
    await loadImage(ad(1));
    expect(fetched).toEqual([imageUrl(ad(1))]);
  });

  it.each([
    ["a text answer", () => imageAnswer(PNG, "text/html"), "广告图片未就绪"],
    ["a failed answer", () => imageAnswer(PNG, "image/png", 404), "广告图片未就绪"],
    ["an image just over the limit", () => imageAnswer(new Uint8Array(IMAGE_LIMIT_BYTES + 1)), "图片过大"],
  ])("refuses %s", async (_name, reply, text) => {
    images.set(imageUrl(ad(1)), reply);
    await expect(loadImage(ad(1))).rejects.toThrow(text);
    expect(cachedImage(ad(1))).toBeUndefined();
  });

  it("takes an image of exactly the limit, with parameters after its type", async () => {
    images.set(imageUrl(ad(1)), () => imageAnswer(new Uint8Array(IMAGE_LIMIT_BYTES), "image/webp; charset=binary"));
    expect(await loadImage(ad(1))).toMatch(/^data:image\/webp;base64,/);
  });

  it("keeps the list it has when a first-slide image is broken, and stores the new list once all are", async () => {
    images.set(imageUrl(ad(2)), () => imageAnswer(PNG, "text/plain"));
    await expect(refreshAdvertisements()).rejects.toThrow("广告图片暂未就绪");
    expect(currentAdvertisements()).toEqual([]);
    expect(localStorage.getItem(storageKey())).toBeNull();

    images.clear();
    const [first, second] = await Promise.all([refreshAdvertisements(), refreshAdvertisements()]);
    expect(first).toEqual([ad(1), ad(2), ad(3), ad(4)]);
    expect(second).toBe(first);
    expect(backend.calls.filter((c) => c.args.action === "advertisements")).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem(storageKey()) ?? "[]")).toEqual(first);
    // Only the first slide is fetched before the list is shown.
    expect(cachedImage(ad(4))).toBeUndefined();
  });

  it("loads the image of a changed digest and forgets the old one", async () => {
    await refreshAdvertisements();
    expect(cachedImage(ad(1))).toBeDefined();
    answer = [ad(1, { digest: digest(99) }), ad(2), ad(3)];
    await refreshAdvertisements();
    expect(cachedImage(ad(1))).toBeUndefined();
    expect(cachedImage(ad(1, { digest: digest(99) }))).toBeDefined();
    expect(fetched).toContain(imageUrl(ad(1, { digest: digest(99) })));
  });

  const carousel = (navigate: (page: string) => void = () => undefined) =>
    render(
      <PreferencesProvider>
        <HomeAdvertisements onNavigate={navigate} enabled />
        <Toaster />
      </PreferencesProvider>,
    );

  it("shows four advertisements as two slides with dots and buttons", async () => {
    carousel();
    await waitFor(() => expect(screen.getAllByTestId("advertisement-slide")).toHaveLength(2));
    expect(screen.getByRole("region", { name: "广告轮播" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^第 \d 页广告$/ })).toHaveLength(2);
    expect(screen.getByRole("button", { name: "第 1 页广告" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "上一页" })).toBeTruthy();
    expect(screen.getAllByRole("img").map((img) => img.getAttribute("alt"))).toEqual(["广告 1", "广告 2", "广告 3", "广告 4"]);
  });

  it.each([
    ["en", "年付立减 50 元, opens a page of the app", "Plans, opens in the browser", "Advertisement page 1"],
    ["ru", "年付立减 50 元, открывает страницу приложения", "Тарифы, открывается в браузере", "Реклама, страница 1"],
  ] as const)("names the tiles in %s, the operator's title whole or by its own row", async (language, first, second, dot) => {
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => [language]);
    answer = [ad(1, { title: "年付立减 50 元" }), ad(2, { title: "套餐", mode: "external", target: "https://lanfan.example/promo" }), ad(3), ad(4)];
    carousel();
    expect(await screen.findByRole("button", { name: first })).toBeTruthy();
    expect(screen.getByRole("button", { name: second })).toBeTruthy();
    expect(screen.getAllByRole("img")[0]?.getAttribute("alt")).toBe("年付立减 50 元");
    expect(screen.getByRole("button", { name: dot }).getAttribute("aria-pressed")).toBe("true");
  });

  it("shows three advertisements as one slide without dots or buttons", async () => {
    answer = [ad(1), ad(2, { mode: "none" }), ad(3)];
    carousel();
    await waitFor(() => expect(screen.getAllByTestId("advertisement-slide")).toHaveLength(1));
    expect(screen.queryByRole("group", { name: "选择广告页" })).toBeNull();
    expect(screen.queryByRole("button", { name: "下一页" })).toBeNull();
    // A tile that leads nowhere is not a button.
    expect(screen.getAllByRole("button")).toHaveLength(2);
  });

  it("opens a client page, an https page in the browser, and refuses anything else", async () => {
    const pages: string[] = [];
    backend.on("account_open_https", () => null);
    answer = [ad(1, { target: "邀请" }), ad(2, { mode: "external", target: "https://lanfan.example/promo" }), ad(3, { mode: "external", target: "http://lanfan.example/" })];
    carousel((page) => pages.push(page));
    fireEvent.click(await screen.findByRole("button", { name: "广告 1，打开客户端页面" }));
    expect(pages).toEqual(["邀请"]);
    fireEvent.click(screen.getByRole("button", { name: "广告 2，在浏览器打开" }));
    await waitFor(() => expect(backend.calls.find((c) => c.command === "account_open_https")?.args).toEqual({ target: "https://lanfan.example/promo" }));
    fireEvent.click(screen.getByRole("button", { name: "广告 3，在浏览器打开" }));
    expect(await screen.findByText("广告链接无法打开")).toBeTruthy();
    // The same refusal a second time is told again, once its first toast has gone.
    fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    expect(screen.queryByText("广告链接无法打开")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "广告 3，在浏览器打开" }));
    expect(await screen.findByText("广告链接无法打开")).toBeTruthy();
    expect(backend.calls.filter((c) => c.command === "account_open_https")).toHaveLength(1);
  });

  it("turns its slides by itself only while the window is visible", async () => {
    // jsdom lays nothing out: each slide is as wide as the carousel and stands beside the last.
    const WIDTH = 600;
    const native = ["offsetWidth", "offsetLeft"].map((name) => [name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name)!] as const);
    Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => WIDTH });
    Object.defineProperty(HTMLElement.prototype, "offsetLeft", {
      configurable: true,
      get(this: HTMLElement) {
        return this.getAttribute("aria-roledescription") === "slide" ? [...this.parentElement!.children].indexOf(this) * WIDTH : 0;
      },
    });
    let hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    const setHidden = (value: boolean) => {
      hidden = value;
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
    };
    vi.useFakeTimers();
    try {
      carousel();
      while (screen.queryAllByRole("button", { name: /^第 \d 页广告$/ }).length === 0) await act(() => vi.advanceTimersByTimeAsync(50));
      const current = () => screen.getAllByRole("button", { name: /^第 \d 页广告$/ }).findIndex((dot) => dot.getAttribute("aria-pressed") === "true");
      expect(current()).toBe(0);
      await act(() => vi.advanceTimersByTimeAsync(6_000));
      expect(current()).toBe(1);

      // Ten turns' worth of time, looked at after each: with two slides an even number of turns
      // would end where it started.
      setHidden(true);
      for (let turn = 0; turn < 10; turn++) {
        await act(() => vi.advanceTimersByTimeAsync(6_000));
        expect(current()).toBe(1);
      }

      setHidden(false);
      await act(() => vi.advanceTimersByTimeAsync(6_000));
      expect(current()).toBe(0);
    } finally {
      vi.useRealTimers();
      for (const [name, descriptor] of native) Object.defineProperty(HTMLElement.prototype, name, descriptor);
    }
  });

  it("draws nothing while the first images are not ready", async () => {
    images.set(imageUrl(ad(3)), () => imageAnswer(PNG, "text/plain"));
    carousel();
    await waitFor(() => expect(backend.calls.some((c) => c.args.action === "advertisements")).toBe(true));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.queryByTestId("home-advertisements")).toBeNull();
  });
});
