// The real program window under WebDriver: a virtual display (Xvfb) and a session bus of its
// own, the program started with WebKit's inspector server, Debian's WebKitWebDriver attached to
// it, and the client's folders in a temporary directory. One driver drives one session;
// everything stops with stop().
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PNG } from "pngjs";
import { By, Capabilities, until, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http";
import { BUILD_DIR, builtProgram, DEMO_ACCOUNT, REPO_ROOT, refuseAccountLines, startOperator, type OperatorStandIn } from "./backend";
import { holdPortLock } from "./localRun";
import { connectedTo, freeLoopbackPort, groupProcesses, listenerOwnedBy, portListened, spawnGroup, startProcess, until as pollUntil } from "./processes";

const START_LIMIT_MS = 30_000;
const CLIENT_PORT = 18888;
// Another user of the port holds it for one run of its own.
export const PORT_LOCK_LIMIT_MS = 10 * 60_000;
// A quit stops the kernel and puts the network back before the program ends; the limit only keeps
// a broken run from hanging.
const QUIT_LIMIT_MS = 30_000;
// A helper on the display (xdotool, the tray's click) answers in moments; the limit only turns one
// that hangs into a failure that names it.
const HELPER_LIMIT_MS = 60_000;
// A program that refuses a session leaves the driver's answer hanging; a session with a program
// that is up starts in a few seconds, so a client gives up after this.
export const SESSION_LIMIT_MS = 20_000;
// The time limit for a hook that starts a session: the program's start, the driver's and the
// session's.
export const SESSION_HOOK_LIMIT_MS = 2 * START_LIMIT_MS + SESSION_LIMIT_MS + 30_000;
// What the program writes once its page got the first answer from the backend, when asked with
// CORVANE_REPORT_FIRST_ANSWER.
const FIRST_ANSWER = "diagnostic: first command answered: ";

// The display and its session bus come from cmake/with-display.sh, as for the C++ display tests:
// it reserves a display number the whole machine agrees on, never lets the server reset (a window
// that connects during a reset can wait for ever) and keeps the accessibility bus out. The command
// inside reports the session and stays until the driver stops the group, or until its input
// ends with the test process.
const SESSION_REPORT = 'printf "SESSION\\t%s\\t%s\\t%s\\n" "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$AT_SPI_BUS_ADDRESS"; exec cat >/dev/null';

async function startDisplaySession(): Promise<{ env: NodeJS.ProcessEnv; stop(): Promise<void> }> {
  const session = await startProcess(
    "display session",
    join(REPO_ROOT, "cmake", "with-display.sh"),
    ["sh", "-c", SESSION_REPORT],
    {},
    /^SESSION\t([^\t\n]+)\t([^\t\n]+)\t([^\t\n]+)$/m,
    START_LIMIT_MS,
    { lifeline: true },
  );
  return {
    env: {
      DISPLAY: session.match[1]!,
      DBUS_SESSION_BUS_ADDRESS: session.match[2]!,
      NO_AT_BRIDGE: "1",
      AT_SPI_BUS_ADDRESS: session.match[3]!,
    },
    stop: session.stop,
  };
}

export interface WindowDriver {
  env: NodeJS.ProcessEnv;
  // A session that starts `binary` with `args` ("--automation" unless given).
  session(binary: string, args?: string[]): Promise<WebDriver>;
  // Runs a helper program on the same display and session bus; resolves with its exit code, or
  // with none once it has run `limitMs` (then it is killed, and its output says so).
  run(program: string, args: string[], limitMs?: number): Promise<{ code: number | null; output: string }>;
  // The process of the program the current session drives.
  programPid(): number | undefined;
  // Waits up to `limitMs` for the program the current session drives to end by itself, with the
  // WebKit processes it started; false if it has not.
  programEnded(limitMs: number): Promise<boolean>;
  stop(): Promise<void>;
}

// `windowManager` runs openbox on the display, for tests of what only a window manager does
// with a window (maximise, minimise, moving it on a drag).
export async function startWindowDriver(
  extraEnv: Record<string, string> = {},
  { windowManager = false, acceptInsecureCerts = false }: { windowManager?: boolean; acceptInsecureCerts?: boolean } = {},
): Promise<WindowDriver> {
  const root = mkdtempSync(join(tmpdir(), "corvane-window-"));
  const stops: (() => Promise<void>)[] = [];
  let ended = false;
  const stop = async () => {
    ended = true;
    for (const step of stops.reverse()) await step();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const display = await startDisplaySession();
    stops.push(display.stop);
    const env: NodeJS.ProcessEnv = { ...process.env, ...display.env };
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
    // The program and its driver of the current session; they end together.
    let current: { pid?: number; exited(): boolean; stop(): Promise<void> } | null = null;
    stops.push(async () => {
      await current?.stop();
    });
    const untilTrue = async (condition: () => boolean, what: string, output: () => string) => {
      const held = await pollUntil(() => ended || condition(), START_LIMIT_MS);
      if (ended) throw new Error("the window driver has stopped");
      if (!held) throw new Error(`${what} within ${START_LIMIT_MS} ms\n${output()}`);
    };
    // The program opens WebKit's inspector server on a port it is given; one that another test's
    // program took first would leave it without one, so the listener must be the program's own.
    // A program that opens none at all (the shipped one) is refused at once.
    const startProgram = async (binary: string, args: string[]) => {
      for (let attempt = 1; ; ++attempt) {
        const port = await freeLoopbackPort();
        if (ended) throw new Error("the window driver has stopped");
        const program = spawnGroup(binary, binary, args, {
          env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`, CORVANE_REPORT_FIRST_ANSWER: "1" },
        });
        const pid = program.child.pid ?? 0;
        const exited = () => program.child.exitCode !== null || program.child.signalCode !== null;
        current = { pid, exited, stop: program.stop };
        try {
          await untilTrue(() => exited() || program.output().includes(FIRST_ANSWER), "the page got no answer", program.output);
          if (exited()) throw new Error(`${binary} ended before its page got an answer\n${program.output()}`);
          if (listenerOwnedBy(pid, port)) {
            await untilTrue(() => connectedTo(pid, port), "the program's inspector did not join its server", program.output);
            return { program, port, exited };
          }
          if (!portListened(port))
            throw new Error(`${binary} opened no inspector server\n${program.output()}`);
        } catch (error) {
          await program.stop();
          throw error;
        }
        await program.stop();
        if (attempt === 5) throw new Error(`${binary} never held its inspector port\n${program.output()}`);
      }
    };
    // The driver takes a port it is given; one that another test's program took first would
    // leave this driver ended and that program answering, so the answer must be our driver's.
    const startDriver = async (target: number): Promise<{ url: string; driver: { output(): string; stop(): Promise<void> } }> => {
      for (let attempt = 1; ; ++attempt) {
        const port = await freeLoopbackPort();
        if (ended) throw new Error("the window driver has stopped");
        const driver = spawnGroup("WebKitWebDriver", "WebKitWebDriver", [`--port=${port}`, "--host=local", `--target=127.0.0.1:${target}`], { env });
        try {
          await untilAnswers(`http://127.0.0.1:${port}/status`, driver.output);
        } catch (error) {
          await driver.stop();
          throw error;
        }
        if (driver.child.pid !== undefined && listenerOwnedBy(driver.child.pid, port)) return { url: `http://127.0.0.1:${port}`, driver };
        await driver.stop();
        if (attempt === 5) throw new Error(`WebKitWebDriver never held its port\n${driver.output()}`);
      }
    };
    return {
      env,
      // The harness starts the program and the driver attaches to it (--target) rather than
      // starting it: WebKit's inspector server drops a session request that reaches it before the
      // program's own inspector has joined the server, and the driver then waits for ever (seen
      // on an idle machine too, whenever the program was slow to start). The driver attaches only
      // once the program's page got its first answer and its inspector is connected.
      //
      // No browserName: the driver compares it with the name the program's inspector reports,
      // which it has only once the session exists. The tests check the page the session drives.
      session: async (binary, args = ["--automation"]) => {
        await current?.stop();
        const { program, port, exited } = await startProgram(binary, args);
        let driver: { output(): string; stop(): Promise<void> } | undefined;
        current = {
          pid: program.child.pid,
          exited,
          stop: async () => {
            await driver?.stop();
            await program.stop();
          },
        };
        // On failure the program is left to `current`, which the next session or stop() ends.
        const attached = await startDriver(port);
        driver = attached.driver;
        const session = WebDriver.createSession(new Executor(new HttpClient(attached.url)), new Capabilities(acceptInsecureCerts ? { acceptInsecureCerts: true } : {}));
        let timer: NodeJS.Timeout | undefined;
        const started = await Promise.race([
          session.getSession().then(() => true), // a refused session rejects here
          new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(false), SESSION_LIMIT_MS))),
        ]).finally(() => clearTimeout(timer));
        if (!started) throw new Error(`no session with ${binary} within ${SESSION_LIMIT_MS} ms\n${driver.output()}\n${program.output()}`);
        return session;
      },
      run: (program, args, limitMs = HELPER_LIMIT_MS) =>
        new Promise((resolve) => {
          const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
          let output = "";
          const limit = setTimeout(() => {
            output += `\n${program} ${args.join(" ")}: still running after ${limitMs} ms, killed\n`;
            child.kill("SIGKILL");
          }, limitMs);
          child.stdout.on("data", (chunk: Buffer) => (output += chunk.toString("utf8")));
          child.stderr.on("data", (chunk: Buffer) => (output += chunk.toString("utf8")));
          child.once("error", (error) => {
            clearTimeout(limit);
            resolve({ code: null, output: `${output}${error.message}` });
          });
          child.once("exit", (code) => {
            clearTimeout(limit);
            resolve({ code, output });
          });
        }),
      programPid: () => current?.pid,
      // WebKit's network process outlives the program for a moment, writing out what the page
      // stored; ending its group before then loses those writes.
      programEnded: async (limitMs) => {
        const program = current;
        if (!program?.pid) return true;
        const pid = program.pid;
        return pollUntil(() => program.exited() && !groupProcesses(pid).some(({ name }) => name.startsWith("WebKit")), limitMs);
      },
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

// Signs the demo account in through the sign-in screen, as a user does, and waits for the shell
// that replaces it.
export async function signInThroughScreen(session: WebDriver): Promise<void> {
  // The sign-in layout replaces the window's content once the account has started.
  const email = await session.wait(until.elementLocated(By.css(".app-auth fieldset:not([disabled]) #account-email")), 30_000);
  await email.sendKeys(DEMO_ACCOUNT.email);
  await session.findElement(By.css("#account-password")).sendKeys(DEMO_ACCOUNT.password);
  await session.findElement(By.css("[data-testid=account-submit]")).click();
  await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), 30_000);
}

export interface ProgramWindow {
  driver: WindowDriver;
  session: WebDriver;
  operator: OperatorStandIn;
  // Another session of the same program with the same arguments, once the program has ended
  // after a quit; it becomes `session`.
  restart(): Promise<WebDriver>;
  stop(): Promise<void>;
}

export interface ProgramWindowOptions {
  env?: Record<string, string>;
  // Signs the demo account in through the sign-in screen before the tests take the window.
  signIn?: boolean;
  // Runs a window manager on the display (see startWindowDriver).
  windowManager?: boolean;
  // As for startBackend: only client-port files let the page store the account's lines.
  accountLines?: boolean;
  // Pages of the operator stand-in load in the window itself (its support widget); their
  // certificate comes from the test authority, which only the backend is told to trust.
  acceptInsecureCerts?: boolean;
}

// The kernel stand-in and the background service's components go where an installation keeps
// them (the service components only where this build has them).
function installResources(driver: WindowDriver): void {
  const resources = driver.env.CORVANE_RESOURCES_DIR!;
  for (const [folder, file] of [
    ["cores", "pelk.exe"],
    ["windows-tun", "pelk-service.exe"],
    ["windows-tun", "pelk-service-install.exe"],
    ["windows-tun", "pelk-service-uninstall.exe"],
    ["windows-tun", "stale-service-sweep.exe"],
  ] as const) {
    if (folder !== "cores" && !existsSync(join(BUILD_DIR, "resources", folder, file))) continue;
    mkdirSync(join(resources, folder), { recursive: true });
    copyFileSync(join(BUILD_DIR, "resources", folder, file), join(resources, folder, file));
  }
}

// The program's test build in a window, installed with its resources and talking to an operator
// stand-in of its own (`--operator-origin`, its authority trusted through `--operator-ca`).
export async function startProgramWindow({
  env = {},
  signIn = true,
  windowManager = false,
  accountLines = false,
  acceptInsecureCerts = false,
}: ProgramWindowOptions = {}): Promise<ProgramWindow> {
  // A program given the account's lines starts its kernel on the client's fixed port, which the
  // other tests and programs of this user take in turn through its lock.
  const portLock = accountLines ? await holdPortLock(CLIENT_PORT, PORT_LOCK_LIMIT_MS) : undefined;
  const operator = await startOperator().catch(async (error: unknown) => {
    await portLock?.stop();
    throw error;
  });
  const program = builtProgram("app/corvane_desktop_automation");
  const args = ["--automation", "--operator-origin", operator.origin, "--operator-ca", operator.caFile, "--operator-certificate", join(operator.dir, "server.crt")];
  let driver: WindowDriver | undefined;
  let session: WebDriver | undefined;
  const stop = async () => {
    await session?.quit().catch(() => undefined);
    await driver?.stop();
    await operator.stop();
    await portLock?.stop();
  };
  try {
    if (!accountLines) await refuseAccountLines(operator);
    driver = await startWindowDriver(env, { windowManager, acceptInsecureCerts });
    installResources(driver);
    session = await driver.session(program, args);
    if (signIn) await signInThroughScreen(session);
    const started: ProgramWindow = {
      driver,
      session,
      operator,
      restart: async () => {
        if (!(await driver!.programEnded(QUIT_LIMIT_MS))) throw new Error(`the program was still running ${QUIT_LIMIT_MS} ms after its quit`);
        await session?.quit().catch(() => undefined);
        session = undefined;
        session = await driver!.session(program, args);
        started.session = session;
        return session;
      },
      stop,
    };
    return started;
  } catch (error) {
    await stop();
    throw error;
  }
}

// Runs `script` in the page until `done` holds for its answer, bounded only by `limitMs`; a wait
// that runs out names `what` and the last answer.
export async function waitInPage<T>(
  session: WebDriver,
  script: string,
  done: (value: T) => boolean,
  what: string,
  limitMs: number,
): Promise<T> {
  let last: T | undefined;
  await session
    .wait(async () => {
      last = (await session.executeScript(script)) as T;
      return done(last);
    }, limitMs)
    .catch(() => {
      throw new Error(`${what}: still ${JSON.stringify(last)}`);
    });
  return last as T;
}

// Clicks the sidebar's entry whose label starts with `label`, once it is there: some entries (the
// support entry) show only after the page has heard the operator's settings. The label is the
// entry's text without the unread count on its icon.
export async function clickSidebarEntry(session: WebDriver, label: string, limitMs: number): Promise<void> {
  await waitInPage<boolean>(
    session,
    `const labelOf = (button) => {
       const copy = button.cloneNode(true);
       copy.querySelectorAll('[data-testid=support-unread]').forEach((badge) => badge.remove());
       return copy.textContent.trim();
     };
     const entry = [...document.querySelectorAll('[data-testid=sidebar] button')].find((b) => labelOf(b).startsWith(${JSON.stringify(label)}));
     entry?.click();
     return entry !== undefined;`,
    (clicked) => clicked,
    `the sidebar's entry "${label}"`,
    limitMs,
  );
}

// One command through the page's own bridge, as the front end sends it.
const PAGE_COMMAND_SCRIPT = `
  const [name, args, done] = arguments;
  fetch("ipc://localhost/" + encodeURIComponent(name), { method: "POST", body: JSON.stringify(args) })
    .then(async (response) => done({ ok: response.status === 200, text: await response.text() }))
    .catch((error) => done({ ok: false, text: String(error) }));
`;

export async function pageCommand<T>(session: WebDriver, name: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = (await session.executeAsyncScript(PAGE_COMMAND_SCRIPT, name, args)) as { ok: boolean; text: string };
  if (!answer.ok) throw new Error(`${name}: ${answer.text}`);
  return (answer.text === "" ? null : JSON.parse(answer.text)) as T;
}

// Chooses the page's language through its settings page, as a user does; the tray follows it.
export async function chooseLanguage(session: WebDriver, language: string, limitMs: number): Promise<void> {
  const pageIs = (key: string) =>
    waitInPage<string | null>(session, `return document.querySelector(".app")?.dataset.page ?? null`, (page) => page === key, `the page ${key}`, limitMs);
  // A page's key changes before its lazily loaded content is drawn: wait for the control itself.
  const clickInPage = async (css: string) => (await session.wait(until.elementLocated(By.css(css)), limitMs)).click();
  await clickInPage(["设置", "Settings", "Настройки"].map((name) => `[data-testid=toolbar] button[aria-label="${name}"]`).join(", "));
  await pageIs("设置");
  await clickInPage(`button[data-page="应用语言"]`);
  await pageIs("应用语言");
  await clickInPage(`[data-language="${language}"]`);
  await waitInPage(session, `return document.documentElement.lang`, (lang) => lang === language, `the language ${language}`, limitMs);
}

// The tray's dashboard item in each language: the tray speaks the page's language.
export const TRAY_DASHBOARD = [["仪表盘"], ["Dashboard"], ["Панель управления"]];

// Clicks one tray item, given its path (a submenu's title, then the item's label) in each of the
// languages the tray may speak; answers the outcome of the path the tray has.
export async function clickTrayItem(driver: WindowDriver, paths: string[][]): Promise<{ code: number | null; output: string }> {
  let clicked: { code: number | null; output: string } = { code: null, output: "no path given" };
  for (const path of paths) {
    clicked = await driver.run(builtProgram("app/corvane_tray_click"), path);
    if (clicked.code === 0) break;
  }
  return clicked;
}

// Page script: keeps every event the shell delivers to the page, beside handing it on, in
// `window.__seenEvents`.
export const RECORD_EVENTS = `
  if (!window.__seenEvents) {
    window.__seenEvents = [];
    const deliver = window.__CORVANE_EVENT__;
    window.__CORVANE_EVENT__ = (event, payload) => {
      window.__seenEvents.push({ event, payload: payload ?? null });
      return deliver(event, payload);
    };
  }
  return true;`;

// Switches `session` to the window whose page address holds `marker`, once one exists, and
// answers its handle.
export async function switchToWindowWith(session: WebDriver, marker: string, limitMs: number): Promise<string> {
  let found: string | undefined;
  await session.wait(
    async () => {
      for (const handle of await session.getAllWindowHandles()) {
        await session.switchTo().window(handle);
        if ((await session.getCurrentUrl()).includes(marker)) {
          found = handle;
          return true;
        }
      }
      return false;
    },
    limitMs,
    `no window shows ${marker}`,
  );
  return found!;
}

// What the X server shows of one window: the display's own picture of the screen, cut to the
// window. This is what a user sees, which WebKit's snapshot of its page (WebDriver's screenshot)
// need not be: a layer the compositor leaves out is still in the page's own rendering.
export interface ScreenPicture {
  width: number;
  height: number;
  // The colour at a point of the window, in the window's own pixels.
  at(x: number, y: number): [number, number, number];
  png: Buffer;
}

export async function windowOnScreen(driver: WindowDriver, windowId: string): Promise<ScreenPicture> {
  const helper = async (program: string, args: string[]) => {
    const result = await driver.run(program, args);
    if (result.code !== 0) throw new Error(`${program} ${args.join(" ")}: ${result.output}`);
    return result.output;
  };
  const geometry = Object.fromEntries(
    (await helper("xdotool", ["getwindowgeometry", "--shell", windowId]))
      .trim()
      .split("\n")
      .map((line) => line.split("=") as [string, string]),
  );
  const [left, top, width, height] = ["X", "Y", "WIDTH", "HEIGHT"].map((key) => Number(geometry[key]));
  const dir = mkdtempSync(join(tmpdir(), "corvane-screen-"));
  try {
    const file = join(dir, "screen.png");
    await helper(builtProgram("platform/shell/corvane_screenshot"), [file]);
    const screen = PNG.sync.read(readFileSync(file));
    const cut = new PNG({ width: width!, height: height! });
    PNG.bitblt(screen, cut, left!, top!, width!, height!, 0, 0);
    return {
      width: width!,
      height: height!,
      at: (x, y) => {
        const i = (Math.round(y) * width! + Math.round(x)) * 4;
        return [cut.data[i]!, cut.data[i + 1]!, cut.data[i + 2]!];
      },
      png: PNG.sync.write(cut),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The program's main window as the X server knows it (xdotool's window id), once it is shown.
export async function mainWindowId(driver: WindowDriver): Promise<string> {
  const found = await driver.run("xdotool", ["search", "--sync", "--onlyvisible", "--class", "^corvane_desktop_automation$"]);
  const id = found.output.trim().split("\n")[0] ?? "";
  if (found.code !== 0 || !/^\d+$/.test(id)) throw new Error(`no window of the program on the display: ${found.output}`);
  return id;
}
