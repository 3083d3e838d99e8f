// What the client costs while the user does nothing, printed by scripts/bench against a bare
// window (build/release/bench/startup_window --blank: one web view with an empty page) idling on
// the same display in the same run: the processor time of the program with every process it
// started (its web and network processes, the kernel) over a stretch of idle time,
// - on the sign-in screen, just shown and then left alone;
// - connected, on the home page, shown;
// - connected, with the window hidden.
// The program is the test build in its real window under a virtual display (the window tests'
// harness), so its page paints as it does for a user under software rendering.
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { join } from "node:path";
import { By, until } from "selenium-webdriver";
import { afterAll, beforeAll, describe, it } from "vitest";
import { REST_AFTER_MS } from "../../src/main/account/characterRules";
import { BUILD_DIR } from "../harness/backend";
import { spawnGroup, until as pollUntil } from "../harness/processes";
import { coreUse, coresUsed, describeUse, hideThroughCloseButton, programPid, type CoreUse } from "./cpu";
import { reportRow } from "./report";
import { SESSION_HOOK_LIMIT_MS, signInThroughScreen, startProgramWindow, type ProgramWindow } from "../harness/window";

// Long enough that a one-second poll of the page and a blink of the sign-in characters are
// averaged in; each state settles first.
const SAMPLE_MS = 20_000;
const SETTLE_MS = 3_000;
const LIMIT_MS = 60_000;

const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));

function report(what: string, use: CoreUse, bare: number): void {
  reportRow({
    what,
    figure: `${(use.total * 100).toFixed(1)} % of a core`,
    baseline: `${(bare * 100).toFixed(1)} %, bare window, blank page`,
    ratio: bare > 0 ? use.total / bare : undefined,
    detail: `idle: ${describeUse(use)}`,
  });
}

describe("the client at rest", () => {
  let program: ProgramWindow;

  beforeAll(async () => {
    program = await startProgramWindow({ signIn: false, accountLines: true });
  }, SESSION_HOOK_LIMIT_MS);

  afterAll(async () => {
    await program?.stop();
  });

  it("costs this much processor time shown and hidden, against a bare window", { timeout: 10 * LIMIT_MS }, async () => {
    const { session } = program;
    const pid = programPid(program);

    // The baseline on the same display.
    const bare = spawnGroup("bare window", join(BUILD_DIR, "bench", "startup_window"), ["--blank"], { env: program.driver.env });
    let bareCores = 0;
    try {
      if (!(await pollUntil(() => bare.output().includes("diagnostic: first command answered"), LIMIT_MS))) {
        throw new Error(`the bare window never answered\n${bare.output()}`);
      }
      await settle();
      bareCores = await coresUsed(bare.child.pid!, SAMPLE_MS);
    } finally {
      await bare.stop();
    }

    await session.wait(until.elementLocated(By.css(".app-auth fieldset:not([disabled]) #account-email")), LIMIT_MS);
    await settle();
    report("CPU, sign-in screen just shown", await coreUse(pid, SAMPLE_MS), bareCores);
    // The characters rest once the user has left the screen alone for a while.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, REST_AFTER_MS - SAMPLE_MS)));
    report("CPU, sign-in screen left alone", await coreUse(pid, SAMPLE_MS), bareCores);

    await signInThroughScreen(session);
    const power = await session.wait(until.elementLocated(By.css("[data-testid=power-button]")), LIMIT_MS);
    await session.wait(until.elementIsEnabled(power), LIMIT_MS);
    await power.click();
    await session.wait(until.elementLocated(By.css('[data-testid=power-button][data-on="true"]')), LIMIT_MS);
    await settle();
    report("CPU, connected home page shown", await coreUse(pid, SAMPLE_MS), bareCores);

    // The page's own close button hides the window; the program runs on.
    await hideThroughCloseButton(session, LIMIT_MS);
    await settle();
    report("CPU, connected, window hidden", await coreUse(pid, SAMPLE_MS), bareCores);

    await session.executeScript(`fetch("ipc://localhost/core_stop", { method: "POST", body: "{}" }); return true;`);
  });
});
