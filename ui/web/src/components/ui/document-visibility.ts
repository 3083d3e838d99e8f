import { useSyncExternalStore } from "react";

// Whether the page's window is on screen; true outside a browser.
export function documentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

function subscribeVisibility(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

// Whether the document is shown, for a component that holds something only worth its memory
// while the window is on screen (a drawing's GPU context): false from the moment the window is
// hidden until it shows again.
export function useDocumentVisible(): boolean {
  return useSyncExternalStore(subscribeVisibility, documentVisible, () => true);
}
