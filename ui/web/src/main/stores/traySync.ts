import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { BACKEND_EVENTS, dispatchPageEvent, onPageEvent, PAGE_EVENTS } from "../../bridge/events";
import type { Language } from "../../i18n/language";
import { translate } from "../../i18n/translate";
import { runtimeTun, type Client } from "./connection";
import { BUILTIN_PROXY, HOME, LINES_REQUEST, LOGS, SETTINGS } from "./navigation";
import type { ConnectionMode } from "./policy";
import { isRouteMode, type RouteMode } from "../model/routeMode";
import { useBackendEvent } from "./backendEvent";

export const TRAY_ICON_SIZE = 32;

// What the tray shows, as the backend's shell_sync reads it.
export interface TraySnapshot {
  language: Language;
  name: string;
  icon: number[] | null;
  routeMode: RouteMode;
  systemProxyEnabled: boolean;
  tunEnabled: boolean;
  busy: boolean;
  running: boolean;
  allowRoute: boolean;
  allowSystem: boolean;
  allowTun: boolean;
}

export type TrayClient = Pick<Client, "networkHealth" | "runtime" | "proxy" | "busy" | "policy">;

export function traySnapshot(
  client: TrayClient,
  shown: { language: Language; name: string; icon: number[] | null; routeMode: RouteMode },
): TraySnapshot {
  // While the network's health is unknown the tray claims no connection it cannot vouch for.
  const known = client.networkHealth !== "unknown";
  const running = client.runtime.running;
  const policy = client.policy;
  return {
    language: shown.language,
    name: shown.name,
    icon: shown.icon,
    routeMode: shown.routeMode,
    systemProxyEnabled: known && running && client.proxy.active,
    tunEnabled: known && running && runtimeTun(client.runtime),
    busy: client.busy || !known,
    running,
    allowRoute: policy?.allow_mode_change === true,
    allowSystem: policy != null && policy.allow_system_proxy !== false,
    allowTun: policy?.allow_tun === true,
  };
}

const PAGE_OF_ITEM: Record<string, string> = {
  dashboard: HOME,
  subscriptions: LINES_REQUEST,
  nodes: LINES_REQUEST,
  proxy: BUILTIN_PROXY,
  settings: SETTINGS,
  logs: LOGS,
};

const MODE_OF_ITEM: Record<string, ConnectionMode> = { "mode:system": "systemProxy", "mode:tun": "tun" };

export interface TrayActionHooks {
  openPage(page: string): void;
  toggleMode(mode: ConnectionMode): Promise<void>;
  // Answers the route mode the backend saved.
  selectRouteMode(mode: string): Promise<unknown>;
}

// Carries out one tray item. A failure rejects with its text; unknown items do nothing.
export async function runTrayAction(id: string, hooks: TrayActionHooks): Promise<void> {
  const page = PAGE_OF_ITEM[id];
  if (page !== undefined) return hooks.openPage(page);
  if (id === "refresh-routes") return dispatchPageEvent(PAGE_EVENTS.routesRefresh);
  if (id === "update") return dispatchPageEvent(PAGE_EVENTS.checkUpdate);
  const mode = MODE_OF_ITEM[id];
  if (mode !== undefined) return hooks.toggleMode(mode);
  if (id.startsWith("route:")) {
    await hooks.selectRouteMode(id.slice("route:".length));
    dispatchPageEvent(PAGE_EVENTS.advancedSettings);
  }
}

// The logo drawn at the tray's size as RGBA bytes; rejects when it cannot be loaded or read.
export function trayIconPixels(logo: string): Promise<number[]> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.crossOrigin = "anonymous";
    image.onload = () => {
      try {
        const canvas = document.createElement("canvas");
        canvas.width = TRAY_ICON_SIZE;
        canvas.height = TRAY_ICON_SIZE;
        const context = canvas.getContext("2d");
        if (!context) throw new Error("no canvas");
        context.drawImage(image, 0, 0, TRAY_ICON_SIZE, TRAY_ICON_SIZE);
        resolve(Array.from(context.getImageData(0, 0, TRAY_ICON_SIZE, TRAY_ICON_SIZE).data));
      } catch (failure) {
        reject(failure);
      }
    };
    image.onerror = () => reject(new Error("logo did not load"));
    image.src = logo;
  });
}

export interface TraySyncInput {
  client: Client;
  language: Language;
  name: string;
  logo: string;
  onPage(page: string): void;
}

// Keeps the backend's tray in step with the page and carries out what is chosen in it. Answers
// the failure to show, if any.
export function useTraySync({ client, language, name, logo, onPage }: TraySyncInput): string {
  const shell = insideShell();
  const [routeMode, setRouteMode] = useState<RouteMode>("rule");
  const [icon, setIcon] = useState<number[] | null>(null);
  const [error, setError] = useState("");
  const [resync, setResync] = useState(0);

  useEffect(() => {
    if (!shell) return;
    let current = true;
    const read = () =>
      void invoke<{ routeMode?: unknown }>("advanced_load")
        .then((settings) => {
          if (current && isRouteMode(settings.routeMode)) setRouteMode(settings.routeMode);
        })
        .catch(() => undefined);
    read();
    const stop = onPageEvent(PAGE_EVENTS.advancedSettings, read);
    return () => {
      current = false;
      stop();
    };
  }, [shell]);

  // A logo that cannot be drawn leaves the icon the tray has.
  useEffect(() => {
    if (!shell || !logo) return;
    let current = true;
    trayIconPixels(logo)
      .then((pixels) => current && setIcon(pixels))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [shell, logo]);

  // The tray, its tooltip and the window's title name the product as the page does, in its language.
  const shownName = translate(name, language);
  const snapshot = JSON.stringify(traySnapshot(client, { language, name: shownName, icon, routeMode }));
  useEffect(() => {
    if (!shell) return;
    invoke("shell_sync", { state: JSON.parse(snapshot) as object }).catch((failure: unknown) => setError(failureText(failure)));
  }, [shell, snapshot, resync]);

  const latest = useRef({ client, onPage });
  latest.current = { client, onPage };
  const act = useCallback(async (id: string) => {
    setError("");
    try {
      await runTrayAction(id, {
        openPage: (page) => latest.current.onPage(page),
        toggleMode: (mode) => latest.current.client.toggleModeConnection(mode),
        selectRouteMode: async (mode) => {
          const settings = await invoke<{ routeMode?: unknown }>("advanced_select_route_mode", { mode });
          if (isRouteMode(settings.routeMode)) setRouteMode(settings.routeMode);
        },
      });
    } catch (failure) {
      setError(failureText(failure));
    }
    setResync((count) => count + 1);
  }, []);

  useBackendEvent<unknown>(shell, BACKEND_EVENTS.trayAction, (id) => {
    if (typeof id === "string") void act(id);
  });

  return error;
}
