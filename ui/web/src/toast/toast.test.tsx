import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreferencesProvider, usePreferences } from "../preferences/PreferencesProvider";
import { textSignature } from "./signature";
import { Toast, ToastStoreContext } from "./Toast";
import { Toaster } from "./Toaster";
import { ToastStore } from "./toastStore";

let setLanguage: (language: "zh-CN" | "en" | "ru") => void = () => {};

function LanguageHook() {
  const { setPreference } = usePreferences();
  setLanguage = (language) => setPreference("language", language);
  return null;
}

function mount(children: ReactNode) {
  const store = new ToastStore();
  const view = render(
    <PreferencesProvider>
      <ToastStoreContext.Provider value={store}>
        <LanguageHook />
        {children}
        <Toaster />
      </ToastStoreContext.Provider>
    </PreferencesProvider>,
  );
  return { store, view };
}

const toastTexts = () =>
  [...document.querySelectorAll(".notice-toast .notice-toast-text")].map((node) => node.textContent);

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(navigator, "languages", "get").mockImplementation(() => ["zh-CN"]);
  });
  afterEach(() => vi.useRealTimers());

  it("keeps the three newest of four, oldest first, with rising ids", () => {
    const store = new ToastStore();
    const ids = ["已刷新", "刷新", "关闭", "设置"].map((text) => store.add(text, "info"));
    expect(ids).toEqual([1, 2, 3, 4]);
    expect(store.snapshot().map((toast) => toast.content)).toEqual(["刷新", "关闭", "设置"]);
  });

  it("draws each kind with its role, icon and accessible names", () => {
    mount(
      <>
        <Toast kind="error">应用名称无效</Toast>
        <Toast kind="loading" duration={null}>刷新</Toast>
        <Toast>已刷新</Toast>
      </>,
    );
    const toaster = screen.getByRole("region", { name: "操作提示" });
    expect(toaster.parentElement).toBe(document.body);
    const toasts = [...toaster.querySelectorAll(".notice-toast")];
    expect(toasts.map((toast) => [toast.getAttribute("data-kind"), toast.getAttribute("role")])).toEqual([
      ["error", "alert"],
      ["loading", "status"],
      ["success", "status"],
    ]);
    expect(toasts[1]!.querySelector(".notice-toast-icon svg.is-spinning")).not.toBeNull();
    expect(screen.getAllByRole("button", { name: "关闭提示" })).toHaveLength(3);
  });

  it("times out errors after 7 s and other kinds after 4 s; null stays", () => {
    mount(
      <>
        <Toast kind="error">应用名称无效</Toast>
        <Toast>已刷新</Toast>
        <Toast kind="loading" duration={null}>刷新</Toast>
      </>,
    );
    expect(toastTexts()).toEqual(["应用名称无效", "已刷新", "刷新"]);
    act(() => vi.advanceTimersByTime(3999));
    expect(toastTexts()).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(toastTexts()).toEqual(["应用名称无效", "刷新"]);
    act(() => vi.advanceTimersByTime(3000));
    expect(toastTexts()).toEqual(["刷新"]);
    act(() => vi.advanceTimersByTime(60_000));
    expect(toastTexts()).toEqual(["刷新"]);
  });

  it("removes the toast when its declaration goes away, and does not restart on the same text", () => {
    let setShown: (shown: boolean) => void = () => {};
    let bump: () => void = () => {};
    function Screen() {
      const [shown, setShownState] = useState(true);
      const [, setCount] = useState(0);
      setShown = setShownState;
      bump = () => setCount((count) => count + 1);
      return shown ? <Toast duration={null}><span>刷新</span></Toast> : null;
    }
    const { store } = mount(<Screen />);
    const first = store.snapshot()[0]?.id;
    act(() => bump());
    expect(store.snapshot().map((toast) => toast.id)).toEqual([first]);
    act(() => setShown(false));
    expect(toastTexts()).toEqual([]);
  });

  it("translates the shown text, and a language switch drops timed toasts but keeps untimed ones", () => {
    mount(
      <>
        <Toast>已刷新</Toast>
        <Toast kind="loading" duration={null}>刷新</Toast>
      </>,
    );
    act(() => setLanguage("en"));
    expect(toastTexts()).toEqual(["Refresh"]);
    expect(screen.getByRole("button", { name: "Close message" })).toBeDefined();
    act(() => setLanguage("ru"));
    expect(toastTexts()).toEqual(["Обновить"]);
  });

  it("closes a toast at once; its timer then has nothing left to remove", () => {
    const { store } = mount(
      <>
        <Toast>已刷新</Toast>
        <Toast kind="error">应用名称无效</Toast>
      </>,
    );
    const remove = vi.spyOn(store, "remove");
    fireEvent.click(screen.getAllByRole("button", { name: "关闭提示" })[0]!);
    expect(toastTexts()).toEqual(["应用名称无效"]);
    act(() => vi.advanceTimersByTime(4000));
    expect(toastTexts()).toEqual(["应用名称无效"]);
    expect(store.snapshot()).toHaveLength(1);
    expect(remove).toHaveBeenCalledTimes(2);
  });

  it("shows nothing for an empty text", () => {
    const { store } = mount(<Toast>{""}</Toast>);
    expect(store.snapshot()).toEqual([]);
  });
});

describe("text signature", () => {
  it("flattens nested content and joins the texts", () => {
    expect(textSignature(<span>a<b>b{3}</b>{null}{false}</span>)).toBe("a|b|3");
    expect(textSignature(["x", <i key="y">y</i>])).toBe("x|y");
    expect(textSignature(null)).toBe("");
  });
});
