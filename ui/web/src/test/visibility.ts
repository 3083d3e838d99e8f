// Shows or hides the test document the way the browser does when the window is minimised or
// sent to the tray: the state changes, then `visibilitychange` fires.
export function setDocumentHidden(hidden: boolean): void {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event("visibilitychange"));
}
