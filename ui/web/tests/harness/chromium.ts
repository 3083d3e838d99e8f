// The built page in Debian's chromium (fresh profile, headless), served from loopback under the
// program's content security policy, with `ipc.localhost` mapped to a command bridge and the
// shell's window identity pointing the page's bridge at it.
import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import type { Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { servedPolicy } from "../browser/policy";
import { close, startPageServer } from "../browser/servers";
import type { OperatorStandIn } from "./backend";
import { routeAdvertisementPictures, routeHelpPictures } from "./operatorPictures";

export const DIST = resolve(__dirname, "../../dist");
const CHROMIUM = "/usr/bin/chromium";

export interface PageOptions {
  bridgePort: number;
  locale?: string;
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
  label?: string;
  // A server certificate (PEM file) whose key this browser trusts, for pages a test serves with
  // its own authority (the operator stand-in's captcha page); nothing else is trusted beyond
  // the system's store.
  trustedCertificate?: string;
  // The operator stand-in that serves the home page's advertisement pictures, which the page
  // fetches from the operator origin the build names.
  operator?: OperatorStandIn;
}

// The product's pages run in a Windows web view, whose user agent names Windows: before the
// desktop status arrives the page tells from it whether the window draws its own buttons. With
// Debian's agent the buttons would appear only with the status, moving the toolbar's others under
// a click already aimed.
let windowsAgent: string | undefined;
function windowsUserAgent(): string {
  if (windowsAgent === undefined) {
    const version = /(\d+)\.\d+\.\d+\.\d+/.exec(execFileSync(CHROMIUM, ["--version"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }));
    if (!version) throw new Error("chromium --version named no version");
    windowsAgent = `Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${version[1]}.0.0.0 Safari/537.36`;
  }
  return windowsAgent;
}

function trustedKeyFlag(certificateFile: string | undefined): string[] {
  if (!certificateFile) return [];
  const key = new X509Certificate(readFileSync(certificateFile)).publicKey.export({ type: "spki", format: "der" });
  return [`--ignore-certificate-errors-spki-list=${createHash("sha256").update(key).digest("base64")}`];
}

export interface OpenedPage {
  origin: string;
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

export async function openPage(options: PageOptions): Promise<OpenedPage> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/index.html is missing: run `npm run build` first");
  const { server, origin } = await startPageServer(DIST, servedPolicy(DIST));
  const userDataDir = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
  let context: BrowserContext | undefined;
  const closeAll = async (pageServer: Server) => {
    await context?.close();
    await close(pageServer);
    rmSync(userDataDir, { recursive: true, force: true });
  };
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: false,
      locale: options.locale ?? "zh-CN",
      userAgent: windowsUserAgent(),
      colorScheme: options.colorScheme ?? "light",
      viewport: options.viewport ?? { width: 1120, height: 740 },
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--no-first-run",
        `--host-resolver-rules=MAP ipc.localhost 127.0.0.1:${options.bridgePort}`,
        ...trustedKeyFlag(options.trustedCertificate),
      ],
    });
    // What the shell's user script does in the program, pointed at the test bridge.
    await context.addInitScript((label: string) => {
      const marker = Object.freeze({ label, endpoint: "http://ipc.localhost" });
      Object.defineProperty(window, "__CORVANE__", { value: marker, writable: false, configurable: false });
    }, options.label ?? "main");
    const page = context.pages()[0] ?? (await context.newPage());
    if (options.operator) {
      await routeAdvertisementPictures(page, options.operator);
      await routeHelpPictures(page, options.operator);
    }
    return { origin, context, page, close: () => closeAll(server) };
  } catch (error) {
    await closeAll(server);
    throw error;
  }
}

// Records every call of the page's event function (the one the shell and the test bridge call)
// in `window.__seenEvents`, still handing each to the page's bridge.
export function recordEventsScript(): string {
  return `(() => {
    const original = window.__CORVANE_EVENT__;
    if (typeof original !== "function" || window.__seenEvents) return typeof original === "function";
    const seen = [];
    Object.defineProperty(window, "__seenEvents", { value: seen });
    window.__CORVANE_EVENT__ = (event, payload) => {
      seen.push({ event, payload: payload === undefined ? null : payload });
      return original(event, payload);
    };
    return true;
  })()`;
}
