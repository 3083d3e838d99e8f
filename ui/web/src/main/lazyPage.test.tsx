import { act, fireEvent, render, screen } from "@testing-library/react";
import { Suspense, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { lazyPage } from "./lazyPage";

// A page module whose arrival the test decides.
function deferredModule() {
  let arrive!: () => void;
  let fail!: (failure: Error) => void;
  const load = vi.fn(
    () =>
      new Promise<(props: { name: string }) => React.JSX.Element>((resolve, reject) => {
        arrive = () => resolve(Counter);
        fail = reject;
      }),
  );
  return { load, arrive: () => arrive(), fail: (failure: Error) => fail(failure) };
}

function Counter({ name }: { name: string }) {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount((n) => n + 1)}>
      {name} {count}
    </button>
  );
}

function Shown({ page: Page, name = "page" }: { page: (props: { name: string }) => React.ReactNode; name?: string }) {
  return (
    <Suspense fallback={<p>loading</p>}>
      <Page name={name} />
    </Suspense>
  );
}

describe("a page fetched apart", () => {
  it("is fetched when first shown, the fallback showing until it arrives", async () => {
    const module = deferredModule();
    const { Page } = lazyPage(module.load);
    expect(module.load).not.toHaveBeenCalled();
    render(<Shown page={Page} />);
    expect(screen.getByText("loading")).toBeTruthy();
    await act(async () => module.arrive());
    expect(screen.getByRole("button").textContent).toBe("page 0");
    expect(module.load).toHaveBeenCalledTimes(1);
  });

  it("renders at once, without the fallback, once preloaded, and fetches only once", async () => {
    const module = deferredModule();
    const { Page, preload } = lazyPage(module.load);
    const preloaded = preload();
    module.arrive();
    await preloaded;
    render(<Shown page={Page} />);
    expect(screen.queryByText("loading")).toBeNull();
    expect(screen.getByRole("button").textContent).toBe("page 0");
    await preload();
    expect(module.load).toHaveBeenCalledTimes(1);
  });

  it("keeps a shown page's state when it renders again after its module arrived", async () => {
    const module = deferredModule();
    const { Page } = lazyPage(module.load);
    const { rerender } = render(<Shown page={Page} name="first" />);
    await act(async () => module.arrive());
    fireEvent.click(screen.getByRole("button"));
    rerender(<Shown page={Page} name="second" />);
    expect(screen.getByRole("button").textContent).toBe("second 1");
  });

  it("fetches again after a failed fetch", async () => {
    const module = deferredModule();
    const { preload } = lazyPage(module.load);
    const first = preload();
    module.fail(new Error("chunk refused"));
    await expect(first).rejects.toThrow("chunk refused");
    const second = preload();
    module.arrive();
    await expect(second).resolves.toBe(Counter);
    expect(module.load).toHaveBeenCalledTimes(2);
  });
});
