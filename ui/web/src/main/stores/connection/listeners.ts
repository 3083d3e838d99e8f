// The events the connection store listens to. Each function answers how to stop listening.
import { failureText, listen, type Unlisten } from "../../../bridge/bridge";
import { BACKEND_EVENTS, PAGE_EVENTS } from "../../../bridge/events";
import { currentPolicy } from "../policy";
import { subscribeServiceStatus } from "../serviceStatus";
import type { ConnectionCore } from "./core";
import type { ConnectionReport } from "./report";

// The page's own news: a new connection policy, saved advanced settings (which make a kernel
// started ahead stale) and the background service's readiness.
export function listenToPage(core: ConnectionCore): (() => void)[] {
  const policyChanged = () => core.set({ policy: currentPolicy() });
  const settingsSaved = () => {
    core.settingsChanged = true;
  };
  window.addEventListener(PAGE_EVENTS.connectionPolicy, policyChanged);
  window.addEventListener(PAGE_EVENTS.advancedSettings, settingsSaved);
  return [
    () => window.removeEventListener(PAGE_EVENTS.connectionPolicy, policyChanged),
    () => window.removeEventListener(PAGE_EVENTS.advancedSettings, settingsSaved),
    subscribeServiceStatus((tunStatus) => core.set({ tunStatus })),
  ];
}

// The backend's news: a stop that failed, a stop the tray asked for, a system proxy given back.
export function listenToBackend(core: ConnectionCore, report: ConnectionReport): () => void {
  const unlistens: Promise<Unlisten>[] = [
    listen<string>(BACKEND_EVENTS.networkRecoveryError, (text) => {
      // A stop that failed leaves whatever still runs unexplained.
      core.userStopAsked = false;
      core.fail(failureText(text));
    }),
    // The tray tells its stop and quit before the engine stops (the page carries out its other items).
    listen<unknown>(BACKEND_EVENTS.trayAction, (id) => {
      if (id === "stop" || id === "quit") core.userStopAsked = true;
    }),
    listen(BACKEND_EVENTS.systemProxyReleased, () => void report.refresh()),
  ];
  return () => unlistens.forEach((u) => void u.then((stop) => stop()));
}
