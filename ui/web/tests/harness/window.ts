// The real program window under WebDriver: a virtual display (Xvfb) and a session bus of its
// own, Debian's WebKitWebDriver on a free loopback port, and the client's folders in a
// temporary directory. One driver drives one session; everything stops with stop().
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder, type WebDriver } from "selenium-webdriver";
import { spawnGroup, startProcess, stopGroup } from "./processes";

const START_LIMIT_MS = 30_000;
// A program that refuses a session leaves the driver's answer hanging; a session that starts
// does so in a few seconds, so a client gives up after this.
export const SESSION_LIMIT_MS = 20_000;

// The name the program reports to a session (its package name).
export const PROGRAM_NAME = "corvane-desktop";

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve());
  });
  const address = server.address();
  await new Promise((resolve) => server.close(resolve));
  if (typeof address !== "object" || address === null) throw new Error("no free port");
  return address.port;
}

// Xvfb picks a free display itself and writes its number to the descriptor it is given.
async function startDisplay(): Promise<{ display: string; child: ChildProcess }> {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    detached: true,
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString("utf8")));
  try {
    const display = await new Promise<string>((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start\n${err}`)), START_LIMIT_MS);
      (child.stdio[3] as NodeJS.ReadableStream).on("data", (chunk: Buffer) => {
        out += chunk.toString("utf8");
        if (out.includes("\n")) {
          clearTimeout(timer);
          resolve(`:${out.trim()}`);
        }
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended (${code})\n${err}`));
      });
    });
    return { display, child };
  } catch (error) {
    await stopGroup(child.pid);
    throw error;
  }
}

export interface WindowDriver {
  env: NodeJS.ProcessEnv;
  driverUrl: string;
  // A session that starts `binary` with `args` ("--automation" unless given).
  session(binary: string, args?: string[]): Promise<WebDriver>;
  // Runs a helper program on the same display and session bus; resolves with its exit code.
  run(program: string, args: string[]): Promise<{ code: number | null; output: string }>;
  stop(): Promise<void>;
}

// `windowManager` runs openbox on the display, for tests of what only a window manager does
// with a window (maximise, minimise, moving it on a drag).
export async function startWindowDriver(
  extraEnv: Record<string, string> = {},
  { windowManager = false }: { windowManager?: boolean } = {},
): Promise<WindowDriver> {
  const root = mkdtempSync(join(tmpdir(), "corvane-window-"));
  const stops: (() => Promise<void>)[] = [];
  const stop = async () => {
    for (const step of stops.reverse()) await step();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const { display, child: xvfb } = await startDisplay();
    stops.push(() => stopGroup(xvfb.pid));
    const bus = await startProcess(
      "session bus",
      "dbus-daemon",
      ["--session", "--nofork", "--print-address=1"],
      {},
      /^(unix:\S+)$/m,
      START_LIMIT_MS,
    );
    stops.push(bus.stop);
    const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.match[1]! };
    delete env.WAYLAND_DISPLAY;
    for (const [name, dir] of [
      ["CORVANE_DATA_DIR", "data"],
      ["CORVANE_CACHE_DIR", "cache"],
      ["CORVANE_RESOURCES_DIR", "resources"],
      ["CORVANE_TEMP_DIR", "tmp"],
      ["CORVANE_RUNTIME_DIR", "runtime"],
      ["CORVANE_PLATFORM_DIR", "platform"],
      ["XDG_CONFIG_HOME", "config"],
    ] as const) {
      mkdirSync(join(root, dir), { recursive: true, mode: 0o700 });
      env[name] = join(root, dir);
    }
    Object.assign(env, extraEnv);
    if (windowManager) {
      const wm = spawnGroup("window manager", "openbox", ["--sm-disable"], { env });
      stops.push(wm.stop);
    }
    const port = await freePort();
    const driver = spawnGroup("WebKitWebDriver", "WebKitWebDriver", [`--port=${port}`, "--host=local"], { env });
    stops.push(driver.stop);
    await untilAnswers(`http://127.0.0.1:${port}/status`, driver.output);
    const driverUrl = `http://127.0.0.1:${port}`;
    return {
      env,
      driverUrl,
      session: (binary, args = ["--automation"]) =>
        new Builder()
          .usingServer(driverUrl)
          .withCapabilities({
            browserName: PROGRAM_NAME,
            "webkitgtk:browserOptions": { binary, args },
          })
          .build(),
      run: (program, args) =>
        new Promise((resolve) => {
          const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
          let output = "";
          child.stdout.on("data", (chunk: Buffer) => (output += chunk.toString("utf8")));
          child.stderr.on("data", (chunk: Buffer) => (output += chunk.toString("utf8")));
          child.once("error", (error) => resolve({ code: null, output: `${output}${error.message}` }));
          child.once("exit", (code) => resolve({ code, output }));
        }),
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

async function untilAnswers(url: string, output: () => string): Promise<void> {
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    try {
      const response = await fetch(url);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`${url} did not answer within ${START_LIMIT_MS} ms\n${output()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
