// The harness's own promise: what it starts does not outlive the test process, also when that
// process is killed outright and runs no clean-up.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, expect, it } from "vitest";
import { OPERATOR_DIR } from "../harness/backend";
import { groupAlive, spawnGroup, stopGroup, until } from "../harness/processes";

// Runs a fixture as a test process of its own until it prints a line that `pattern` matches and
// what it started is `running`, kills it outright, and waits until it is all `gone`; `tidy` then
// removes whatever is left either way.
async function killedHolding(
  fixture: string,
  pattern: RegExp,
  { running, gone, tidy }: { running(match: RegExpExecArray): boolean; gone(match: RegExpExecArray): boolean; tidy(match: RegExpExecArray): Promise<void> },
): Promise<void> {
  const loader = pathToFileURL(join(OPERATOR_DIR, "node_modules", "tsx", "dist", "loader.mjs")).href;
  const run = spawn(process.execPath, ["--import", loader, join(__dirname, "fixtures", fixture)], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  run.stdout.on("data", (chunk: Buffer) => (out += chunk.toString("utf8")));
  run.stderr.on("data", (chunk: Buffer) => (out += chunk.toString("utf8")));
  const exited = new Promise((resolve) => run.once("exit", resolve));
  let match: RegExpExecArray | null = null;
  try {
    expect(await until(() => pattern.test(out) || run.exitCode !== null, 90_000), out).toBe(true);
    match = pattern.exec(out);
    expect(match, out).not.toBeNull();
    expect(running(match!), out).toBe(true);
    run.kill("SIGKILL");
    await exited;
    expect(await until(() => gone(match!), 30_000), `${fixture}: what it started outlived it`).toBe(true);
  } finally {
    run.kill("SIGKILL");
    if (match) await tidy(match);
  }
}

// The processes of display `display`: its server, and whatever was started with it as DISPLAY.
function processesOn(display: string): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const command = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      const environment = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if ((command[0]?.endsWith("Xvfb") && command[1] === display) || environment.includes(`DISPLAY=${display}`)) found.push(Number(entry));
    } catch {
      // gone in between
    }
  }
  return found;
}

describe("the test harness", () => {
  // As WebKit's network process does, writing out the page's storage after the program is gone.
  it("lets what a command leaves behind finish after the command exits, and still ends it on stop", { timeout: 60_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), "corvane-harness-"));
    const finished = join(dir, "finished");
    const group = spawnGroup("leaver", "sh", ["-c", 'sh -c "sleep 1; touch \\"$0\\"; exec sleep 600" "$0" & exit 0', finished], {});
    try {
      expect(await until(() => group.child.exitCode !== null, 30_000), group.output()).toBe(true);
      expect(await until(() => existsSync(finished), 30_000), "the helper was ended with the command").toBe(true);
      expect(groupAlive(group.child.pid!)).toBe(true);
      await group.stop();
      expect(groupAlive(group.child.pid!)).toBe(false);
    } finally {
      await group.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("takes the operator stand-in with it when the test process is killed", { timeout: 120_000 }, async () => {
    await killedHolding(
      "holdOperator.ts",
      /^operator (\d+) (\S+)$/m,
      {
        running: ([, pid]) => groupAlive(Number(pid)),
        gone: ([, pid]) => !groupAlive(Number(pid)),
        tidy: async ([, pid, dir]) => {
          await stopGroup(Number(pid));
          rmSync(dir!, { recursive: true, force: true });
        },
      },
    );
  });

  it("takes the display, its window manager, the program and the stand-in with it when the test process is killed", { timeout: 180_000 }, async () => {
    await killedHolding(
      "holdWindow.ts",
      /^window (\S+) (\d+) (\d+) (\S+) (\S+)$/m,
      {
        // The display's server, its window manager and the program, which runs on it.
        running: ([, display, program, operator]) =>
          processesOn(display!).length >= 3 && processesOn(display!).includes(Number(program)) && groupAlive(Number(operator)),
        gone: ([, display, program, operator]) => processesOn(display!).length === 0 && !groupAlive(Number(program)) && !groupAlive(Number(operator)),
        tidy: async ([, display, program, operator, root, operatorDir]) => {
          for (const pid of processesOn(display!)) process.kill(pid, "SIGKILL");
          await stopGroup(Number(program));
          await stopGroup(Number(operator));
          rmSync(root!, { recursive: true, force: true });
          rmSync(operatorDir!, { recursive: true, force: true });
        },
      },
    );
  });
});
