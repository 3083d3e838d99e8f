// Answers the root page's start-up commands as a signed-in account on this device, for unit
// tests that render the main window with the fake backend (signed out, the window holds only the
// sign-in screen). `policy`: members of the operator's settings, which the page takes as the
// connection policy.
import type { FakeBackend } from "../../bridge/fakeBackend";
import { APPLICATION_ID } from "../model/accountRules";

export function answerAsSignedIn(
  backend: FakeBackend,
  policy: Record<string, unknown> | null = null,
  subscription: Record<string, unknown> = { plan: { id: 1, name: "Standard" } },
  profile: Record<string, unknown> = {},
): void {
  backend.on("account_request", (args) => {
    if (args.action === "config") return { application_id: APPLICATION_ID, settings: { login: true, ...policy } };
    if (args.action === "me") return { id: 1, email: "demo@lanfan.example" };
    if (args.action === "subscription") return subscription;
    if (args.action === "saved-login") return { remember: false };
    if (args.action === "profile") return profile;
    return {};
  });
  backend.on("account_routes_clear", () => null);
  backend.on("maintenance_proxy_sync", () => ({ builtinProxy: false }));
  backend.on("maintenance_proxy_state", () => ({ configured: false, enabled: false }));
  backend.on("autostart_status", () => false);
}

// Answers the root page's start-up reads of the client itself: a disconnected client with no
// lines, its background service ready.
export function answerAnIdleClient(backend: FakeBackend, platform = "windows"): void {
  backend.on("desktop_status", () => ({ version: "3.0.3", platform }));
  backend.on("connection_state", () => ({
    runtime: { running: false, engine: null, exitCode: null },
    proxy: { active: false, recovery: false, conflict: false, service: null },
    health: "stopped",
  }));
  backend.on("nodes_list", () => []);
  backend.on("subscriptions_list", () => []);
  backend.on("startup_service_status", () => ({ state: "ready" }));
  backend.on("advanced_load", () => ({ routeMode: "rule" }));
}
