// The real backend for front-end tests: the operator stand-in (standins/operator) on a free
// loopback port with its own certificate authority, and the test bridge (corvane_test_bridge:
// the program's own services behind the page's command bridge) trusting that authority.
// Both run in temporary folders that are removed again, and stop with everything they started.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freeLoopbackPort, startProcess, type Started } from "./processes";

// From the module's own address, so the harness also runs outside the test runner.
export const REPO_ROOT = resolve(fileURLToPath(new URL("../../../..", import.meta.url)));
// The C++ build the tests use; scripts/test builds it before the front-end tests run.
export const BUILD_DIR = process.env.CORVANE_BUILD_DIR ?? join(REPO_ROOT, "build", "release");

export const OPERATOR_DIR = join(REPO_ROOT, "standins", "operator");
const START_LIMIT_MS = 60_000;

export const DEMO_ACCOUNT = { email: "demo@lanfan.example", password: "LanfanDemo2026" } as const;

export function builtProgram(relative: string): string {
  const path = join(BUILD_DIR, relative);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build it first (cmake --build ${BUILD_DIR} --target ${relative.split("/").pop()})`);
  }
  return path;
}

export interface OperatorStandIn {
  origin: string;
  caFile: string;
  // The process group and the folder it runs in, both gone after stop().
  pid: number;
  dir: string;
  stop(): Promise<void>;
}

// The stand-in as scripts/setup bundles it (one module, nothing to translate at each start) while
// that bundle is newer than every source; otherwise its sources through tsx.
function operatorEntry(): string[] {
  const bundle = join(OPERATOR_DIR, "dist", "main.mjs");
  const sources = join(OPERATOR_DIR, "src");
  const built = existsSync(bundle) ? statSync(bundle).mtimeMs : undefined;
  const fresh = built !== undefined && readdirSync(sources).every((name) => statSync(join(sources, name)).mtimeMs <= built);
  return fresh ? [bundle] : ["--import", "tsx", "src/main.ts"];
}

// `port`: the stand-in's port (a free one by default). `args`: options of the stand-in's own (the
// local run's); given, the stand-in announces the release they set instead of none.
export async function startOperator({ port = 0, args }: { port?: number; args?: string[] } = {}): Promise<OperatorStandIn> {
  if (!existsSync(join(OPERATOR_DIR, "node_modules", "tsx"))) {
    throw new Error("the operator stand-in's packages are missing: run scripts/setup");
  }
  const dir = mkdtempSync(join(tmpdir(), "corvane-operator-"));
  try {
    execFileSync(join(OPERATOR_DIR, "scripts", "make-ca.sh"), [dir], { stdio: "ignore" });
    const started = await startProcess(
      "operator stand-in",
      process.execPath,
      [...operatorEntry(), "--port", String(port), "--host", "127.0.0.1", "--dir", dir, "--until-stdin-closes", ...(args ?? [])],
      { cwd: OPERATOR_DIR, env: { ...process.env } },
      /^listening (https:\/\/127\.0\.0\.1:\d+)$/m,
      START_LIMIT_MS,
      { lifeline: true },
    );
    const operator: OperatorStandIn = {
      origin: started.match[1]!,
      caFile: join(dir, "ca.crt"),
      pid: started.child.pid!,
      dir,
      stop: async () => {
        await started.stop();
        rmSync(dir, { recursive: true, force: true });
      },
    };
    // The client checks for a newer release at start and offers it in a modal dialog; tests that
    // are not about updates get a client that is current, and the update tests publish one.
    if (args === undefined) {
      await operatorAdmin(operator, "POST", "/release", { release: null }).catch(async (error: unknown) => {
        await operator.stop();
        throw error;
      });
    }
    return operator;
  } catch (error) {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

export interface TestBridge {
  port: number;
  // The one port a kernel configuration the page hands to core_start may listen on, in place of
  // the client's own 18888, which other tests' clients take.
  kernelPort: number;
  // The XDG configuration folder whose "autostart" holds the start-at-login entry.
  configDir: string;
  // What the page's content calls `http://ipc.localhost`: the bridge's own address.
  url: string;
  // One command through the bridge, as the page sends it; rejects with the error text.
  call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  // The process group and the client's root folder, both gone after stop().
  pid: number;
  root: string;
  stop(): Promise<void>;
  // Ends the program and starts it again on the same client folder (a restart of the client);
  // the new bridge owns the folder from then on.
  restart(): Promise<TestBridge>;
  // Settles with the program's exit code (null when a signal ended it) once it has ended on its
  // own or by stop().
  exited: Promise<number | null>;
}

// The named host update packages come from in tests; the stand-in's certificate names it.
export const UPDATE_HOST = "downloads.lanfan.test";
export const UPDATE_FIXTURES_DIR = join(REPO_ROOT, "run", "update-fixtures");

// One start of the update installer stand-in, as it notes it in CORVANE_INSTALLER_RECORD.
export interface InstallerRecord {
  program: string;
  parameters: string;
  env: Record<string, string>;
}

// The starts noted in `file` so far (none while it does not exist).
export function installerRecords(file: string): InstallerRecord[] {
  try {
    return readFileSync(file, "utf8")
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line) as InstallerRecord);
  } catch {
    return [];
  }
}

export interface BridgeOptions {
  // Replaces the public connectivity check of the upstream proxy test.
  proxyCheckUrl?: string;
  // Added to the program's environment (the user's own folders, for instance).
  env?: Record<string, string>;
  // The program verifies update packages with the update fixtures' key instead of the build's and
  // reaches UPDATE_HOST at the operator stand-in, so a release it announces can be installed.
  updateFixtures?: boolean;
}

// `keptRoot`, `keptKernelPort`: the client folder and kernel port of an earlier bridge (a restart).
export async function startTestBridge(
  operator: OperatorStandIn,
  options: BridgeOptions = {},
  keptRoot?: string,
  keptKernelPort?: number,
): Promise<TestBridge> {
  const program = builtProgram("app/corvane_test_bridge");
  const kernelPort = keptKernelPort ?? (await freeLoopbackPort());
  const root = keptRoot ?? mkdtempSync(join(tmpdir(), "corvane-bridge-"));
  const configDir = join(root, "config");
  const args = ["--root", root, "--port", "0", "--operator-origin", operator.origin, "--operator-ca", operator.caFile, "--autostart-dir", join(configDir, "autostart")];
  args.push("--kernel-port", String(kernelPort));
  if (options.proxyCheckUrl) args.push("--proxy-check-url", options.proxyCheckUrl);
  if (options.updateFixtures) args.push("--updater-key-file", join(UPDATE_FIXTURES_DIR, "test.pub.b64"), "--update-host", UPDATE_HOST);
  let started: Started;
  try {
    started = await startProcess(
      "test bridge",
      program,
      args,
      { env: { ...process.env, XDG_CONFIG_HOME: configDir, ...options.env } },
      /^listening (http:\/\/127\.0\.0\.1:(\d+))$/m,
      START_LIMIT_MS,
    );
  } catch (error) {
    rmSync(root, { recursive: true, force: true });
    throw error;
  }
  const url = started.match[1]!;
  const child = started.child;
  const exited = new Promise<number | null>((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once("exit", (code) => resolve(code));
  });
  const call = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const response = await fetch(`${url}/${encodeURIComponent(command)}`, { method: "POST", body: JSON.stringify(args) });
    const body = await response.text();
    if (response.status !== 200) throw body;
    return (body === "" ? null : JSON.parse(body)) as T;
  };
  return {
    port: Number(started.match[2]),
    kernelPort,
    configDir,
    url,
    call,
    pid: started.child.pid!,
    root,
    stop: async () => {
      await started.stop();
      rmSync(root, { recursive: true, force: true });
    },
    restart: async () => {
      await started.stop();
      return startTestBridge(operator, options, root, kernelPort);
    },
    exited,
  };
}

export interface Backend {
  operator: OperatorStandIn;
  bridge: TestBridge;
  stop(): Promise<void>;
}

// Signs the demo account in at the stand-in through the bridge. Signed out, the main window holds
// only the sign-in screen, so every test of another screen starts here.
export async function signInDemo(bridge: TestBridge): Promise<void> {
  await bridge.call("account_request", { action: "login", payload: DEMO_ACCOUNT });
}

export interface BackendOptions extends BridgeOptions {
  // Signs the demo account in before the tests take the backend (the default); false leaves the
  // client signed out, for tests of the sign-in screen.
  signIn?: boolean;
  // Whether the stand-in hands out the account's subscription. A signed-in page stores the lines
  // it gets and then starts a kernel on the client's fixed port, which only the client-port files
  // may do; the others get a refusal.
  accountLines?: boolean;
}

// The subscription text and the native lines the account's lines are made of.
export const SUBSCRIPTION_PATHS = "/api/client/subscription/*";

// The stand-in refuses the account's subscription content from now on.
export async function refuseAccountLines(operator: OperatorStandIn): Promise<void> {
  await operatorAdmin(operator, "POST", "/faults", {
    path: SUBSCRIPTION_PATHS,
    status: 403,
    body: { message: "订阅暂不可用" },
  });
}

// The operator stand-in and the test bridge in front of it; stop() ends both.
export async function startBackend({ signIn = true, accountLines = false, ...options }: BackendOptions = {}): Promise<Backend> {
  const operator = await startOperator();
  let bridge: TestBridge | undefined;
  try {
    if (!accountLines) await refuseAccountLines(operator);
    bridge = await startTestBridge(operator, options);
    if (signIn) await signInDemo(bridge);
  } catch (error) {
    await bridge?.stop();
    await operator.stop();
    throw error;
  }
  // stop() ends whichever bridge the backend holds by then (a test may restart it).
  const backend: Backend = {
    operator,
    bridge,
    stop: async () => {
      await backend.bridge.stop();
      await operator.stop();
    },
  };
  return backend;
}

// One request to the operator stand-in's admin surface (see standins/operator/README.md).
export async function operatorAdmin<T = unknown>(operator: OperatorStandIn, method: "GET" | "POST" | "DELETE", route: string, body?: unknown): Promise<T> {
  const token = readFileSync(join(operator.dir, "admin-token"), "utf8").trim();
  const ca = readFileSync(operator.caFile);
  return new Promise<T>((resolve, reject) => {
    const req = httpsRequest(
      `${operator.origin}/__admin${route}`,
      { method, ca, headers: { "x-admin-token": token, "content-type": "application/json" } },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (chunk: Buffer) => chunks.push(chunk));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          if (res.statusCode !== 200) reject(new Error(`admin ${method} ${route}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text) as T);
        });
      },
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
