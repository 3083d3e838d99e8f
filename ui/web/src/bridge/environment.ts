// What the desktop shell tells the page about itself. The shell's user script sets
// `window.__CORVANE__ = {label}` before any page script runs; a page opened in an ordinary
// browser has no such object and counts as outside the shell. See README.md for the contract.

export const SHELL_ENDPOINT = "ipc://localhost";
// Browser tests map this host to a loopback bridge in front of the real dispatcher.
export const TEST_ENDPOINT = "http://ipc.localhost";

// Only endpoints that the page's content security policy names can be reached anyway;
// refusing others keeps a stray value from sending commands anywhere else.
const KNOWN_ENDPOINTS = new Set([SHELL_ENDPOINT, TEST_ENDPOINT]);

export interface ShellEnvironment {
  insideShell: boolean;
  label: string;
  endpoint: string;
}

export interface ShellMarker {
  label?: unknown;
  endpoint?: unknown;
}

declare global {
  interface Window {
    __CORVANE__?: ShellMarker;
  }
}

export const MAIN_WINDOW_LABEL = "main";

export function readShellEnvironment(host: Pick<Window, "__CORVANE__"> | undefined = globalThis.window): ShellEnvironment {
  let marker: ShellMarker | undefined;
  try {
    marker = host?.__CORVANE__;
  } catch {
    marker = undefined;
  }
  const label = typeof marker?.label === "string" && marker.label !== "" ? marker.label : MAIN_WINDOW_LABEL;
  const endpoint =
    typeof marker?.endpoint === "string" && KNOWN_ENDPOINTS.has(marker.endpoint) ? marker.endpoint : SHELL_ENDPOINT;
  const insideShell = typeof marker === "object" && marker !== null && typeof marker.label === "string";
  return { insideShell, label, endpoint };
}
