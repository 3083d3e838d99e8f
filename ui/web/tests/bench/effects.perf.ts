// What the page's drawings cost, printed by scripts/bench against bare windows on the same display
// in the same run (build/release/bench/startup_window), under the software renderer of a virtual
// display:
// - the sign-in screen, just shown, against the same page in a bare window (`--page`: the
//   client's built front end with nothing behind it, which shows the same sign-in screen);
// - the connected home page shown in the dark theme (colour bands and the power button's
//   electricity), against a bare window running the same two drawings alone (`--html`, the page
//   tests/bench/effects/build.mjs makes);
// - the connected client with its window hidden, in share of a core.
// The program is the test build in its real window (the window tests' harness).
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, it } from "vitest";
import { translate } from "../../src/i18n/translate";
import { BUILD_DIR } from "../harness/backend";
import { spawnGroup, until as pollUntil } from "../harness/processes";
import { SESSION_HOOK_LIMIT_MS, signInThroughScreen, startProgramWindow, type ProgramWindow } from "../harness/window";
import { coreUse, describeUse, programPid, report, type CoreUse } from "./cpu";

const SAMPLE_MS = 20_000;
const SETTLE_MS = 3_000;
const HIDDEN_SETTLE_MS = 10_000;
const LIMIT_MS = 60_000;
// Room for what the client does beside the drawings (its polls, its backend) and for the noise of
// a shared machine.
const SHOWN_GOAL = 1.1;
const HIDDEN_GOAL_PERCENT = 0.5;

function goalLine(what: string, value: number, limit: number, detail: string): string {
  const met = value <= limit;
  return `${what.padEnd(44)} ${value.toFixed(2).padStart(8)}   (goal ≤ ${limit.toFixed(2)}) ${(met ? "met" : "NOT MET").padEnd(8)} ${detail}`;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
const percent = (use: CoreUse) => `${(use.total * 100).toFixed(1)} % of a core`;
const anyLanguage = (label: string) =>
  (["zh-CN", "en", "ru"] as const).map((language) => `button[aria-label="${translate(label, language)}"]`).join(", ");
const CLICK = `const b = document.querySelector(arguments[0]); if (b) setTimeout(() => b.click(), 0); return b !== null;`;

describe("what the page's drawings cost", () => {
  let program: ProgramWindow;
  let work: string;
  let effectsPage: string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-effects-bench-"));
    effectsPage = join(work, "effects.html");
    execFileSync("node", [join(__dirname, "effects", "build.mjs"), effectsPage], { stdio: "inherit" });
    program = await startProgramWindow({ signIn: false, accountLines: true });
  }, SESSION_HOOK_LIMIT_MS + LIMIT_MS);

  afterAll(async () => {
    await program?.session.executeScript(`fetch("ipc://localhost/core_stop", { method: "POST", body: "{}" }); return true;`).catch(() => undefined);
    await program?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // The client's tree and a bare window with `args` on the program's display, measured over the
  // same stretch of time once the bare window has loaded, so a busy machine weighs on both alike.
  async function beside(pid: number, args: string[]): Promise<[CoreUse, CoreUse]> {
    const bare = spawnGroup("bare window", join(BUILD_DIR, "bench", "startup_window"), args, { env: program.driver.env });
    try {
      if (!(await pollUntil(() => bare.output().includes("diagnostic: first command answered"), LIMIT_MS))) {
        throw new Error(`the bare window never loaded\n${bare.output()}`);
      }
      await settle();
      const uses = await Promise.all([coreUse(pid, SAMPLE_MS), coreUse(bare.child.pid!, SAMPLE_MS)]);
      // The bare page's own errors would make its figure meaningless.
      if (bare.output().includes("CONSOLE JS ERROR")) throw new Error(`the bare window's page failed\n${bare.output()}`);
      return uses;
    } finally {
      await bare.stop();
    }
  }

  it("prints the sign-in screen's, the shown connected page's and the hidden client's processor time", { timeout: 20 * LIMIT_MS }, async () => {
    const session: WebDriver = program.session;
    const pid = programPid(program);

    await session.wait(until.elementLocated(By.css(".app-auth fieldset:not([disabled]) #account-email")), LIMIT_MS);
    const [signIn, signInBare] = await beside(pid, ["--page"]);
    report(
      goalLine("sign-in screen ÷ same page in a bare window", signIn.total / signInBare.total, SHOWN_GOAL, `client ${percent(signIn)}, bare window ${percent(signInBare)}`),
    );

    await signInThroughScreen(session);
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
    // The dark theme, where the bands are drawn.
    await session.executeScript(CLICK, anyLanguage("切换暗黑模式"));
    const power = await session.wait(until.elementLocated(By.css("[data-testid=power-button]")), LIMIT_MS);
    await session.wait(until.elementIsEnabled(power), LIMIT_MS);
    await power.click();
    await session.wait(until.elementLocated(By.css('[data-testid=power-button][data-on="true"] .electric-logo canvas')), LIMIT_MS);
    await session.wait(until.elementLocated(By.css(".acceleration-background canvas")), LIMIT_MS);
    const [shown, effectsBare] = await beside(pid, ["--html", effectsPage]);

    // Hidden by the page's own close button; the program runs on, connected.
    await session.executeScript(CLICK, anyLanguage("关闭窗口"));
    // The web process winds down for a few seconds after its window goes; the figure is the rest.
    await new Promise((resolve) => setTimeout(resolve, HIDDEN_SETTLE_MS));
    const hidden = await coreUse(pid, SAMPLE_MS);
    report(
      goalLine(
        "connected, shown ÷ its drawings in a bare window",
        shown.total / effectsBare.total,
        SHOWN_GOAL,
        `client ${percent(shown)}, bare window ${percent(effectsBare)}`,
      ),
    );
    report(goalLine("connected, window hidden: % of a core", hidden.total * 100, HIDDEN_GOAL_PERCENT, describeUse(hidden) || "nothing ran"));
  });
});
