import { createElement, lazy, useState, type ComponentType } from "react";

// A page fetched apart from the module that shows it. Until its module is in, showing it suspends
// (the nearest Suspense shows its fallback); once it is in (shown before, or preloaded), a newly
// shown page renders at once, as an ordinary component would. A shown page keeps the component
// it started with, so its state survives the module arriving meanwhile.
export function lazyPage<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const preload = (): Promise<ComponentType<P>> =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (failure: unknown) => {
        // The next preload fetches again. (A page shown while its fetch failed keeps the failure:
        // React holds on to a lazy component's error, and a new one per failure would make a
        // suspended page fetch again and again.)
        pending = undefined;
        throw failure;
      },
    ));
  const Pending = lazy(async () => ({ default: await preload() }));
  function Page(props: P) {
    const [component] = useState<ComponentType<P>>(() => loaded ?? (Pending as unknown as ComponentType<P>));
    return createElement(component, props);
  }
  return { Page, preload };
}
