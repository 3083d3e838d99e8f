// The harness's own promise: what it starts does not outlive the test process, also when that
// process is killed outright and runs no clean-up.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, expect, it } from "vitest";
import { OPERATOR_DIR } from "../harness/backend";
import { groupAlive, stopGroup, until } from "../harness/processes";

describe("the test harness", () => {
  it("takes the operator stand-in with it when the test process is killed", { timeout: 120_000 }, async () => {
    const loader = pathToFileURL(join(OPERATOR_DIR, "node_modules", "tsx", "dist", "loader.mjs")).href;
    const run = spawn(process.execPath, ["--import", loader, join(__dirname, "fixtures", "holdOperator.ts")], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    run.stdout.on("data", (chunk: Buffer) => (out += chunk.toString("utf8")));
    run.stderr.on("data", (chunk: Buffer) => (out += chunk.toString("utf8")));
    const exited = new Promise((resolve) => run.once("exit", resolve));
    let standIn: { pid: number; dir: string } | undefined;
    try {
      expect(await until(() => /^operator \d+ /m.test(out) || run.exitCode !== null, 60_000), out).toBe(true);
      const [, pid, dir] = /^operator (\d+) (\S+)$/m.exec(out) ?? [];
      expect(pid, out).toBeDefined();
      standIn = { pid: Number(pid), dir: dir! };
      expect(groupAlive(standIn.pid)).toBe(true);

      run.kill("SIGKILL");
      await exited;
      expect(await until(() => !groupAlive(standIn!.pid), 30_000), "the stand-in outlived its test process").toBe(true);
    } finally {
      run.kill("SIGKILL");
      if (standIn) {
        await stopGroup(standIn.pid);
        rmSync(standIn.dir, { recursive: true, force: true });
      }
    }
  });
});
