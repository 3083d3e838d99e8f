// The local run's configuration (scripts/local-run.sh, which scripts/run sources): the same
// resources, stand-in options and client options, so a test drives the program as the local run
// starts it. Also the port locks the local run and the tests take turns through.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD_DIR, REPO_ROOT, UPDATE_FIXTURES_DIR } from "./backend";
import { startProcess, type Started } from "./processes";

const LOCAL_RUN = join(REPO_ROOT, "scripts", "local-run.sh");

function localRun(step: string, args: string[]): string[] {
  const out = execFileSync("bash", ["-c", `source "$0" && ${step} "$@"`, LOCAL_RUN, ...args], { encoding: "utf8" });
  return out.split("\n").filter((line) => line !== "");
}

// The build's default operator origin, where the local run starts its stand-in (and from which
// the page fetches the advertisements' pictures).
export function buildOrigin(): string {
  const cache = readFileSync(join(BUILD_DIR, "CMakeCache.txt"), "utf8");
  const origin = /^CORVANE_DEFAULT_API_ORIGIN:STRING=(.*)$/m.exec(cache)?.[1];
  if (!origin) throw new Error(`no CORVANE_DEFAULT_API_ORIGIN in ${BUILD_DIR}/CMakeCache.txt`);
  return origin;
}

export const localRunOperatorArguments = (): string[] => localRun("local_run_operator_arguments", []);

export const localRunClientArguments = (origin: string, caDir: string): string[] =>
  localRun("local_run_client_arguments", [origin, caDir, UPDATE_FIXTURES_DIR]);

export function installLocalRunResources(resources: string): void {
  localRun("local_run_install_resources", [BUILD_DIR, resources]);
}

// Waits for this user's lock on `port` (the file the C++ tests' PortLease and scripts/run lock)
// and holds it until stop(), or until this process ends.
export function holdPortLock(port: number, limitMs: number): Promise<Started> {
  const dir = join(process.env.TMPDIR || tmpdir(), `corvane-test-ports-${process.getuid!()}`);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  return startProcess(`lock of port ${port}`, "flock", [join(dir, String(port)), "sh", "-c", "echo held; exec cat >/dev/null"], {}, /^held$/m, limitMs, {
    lifeline: true,
  });
}
