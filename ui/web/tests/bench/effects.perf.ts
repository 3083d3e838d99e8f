// What the client in its window costs, printed by scripts/bench against bare windows on the same
// display in the same run (build/release/bench/startup_window), under the software renderer of a
// virtual display:
// - processor time of the sign-in screen, just shown, against the same page in a bare window
//   (`--page`: the client's built front end with nothing behind it, which shows the same sign-in
//   screen);
// - processor time of the connected home page shown in the dark theme (colour bands and the power
//   button's electricity), held to a budget of its own, with a bare window with the client's page
//   without the drawings beside it for information;
// - memory of the connected client: its whole process tree against both bare windows (`--blank`
//   and `--page`), and the backend's share, its window process less a bare window's; a bare window
//   that stands for a hidden client is shown until its page has settled and then hidden, as the
//   client's window was (WebKit keeps what painting took when its window is hidden);
// - processor time of the connected client with its window hidden, in share of a core (a bare
//   window with the same page, hidden, beside it for information).
// The program is the test build in its real window (the window tests' harness).
// Not a check: the figures go to the file named by CORVANE_BENCH_REPORT (and the console).
import { join } from "node:path";
import { By, until, type WebDriver } from "selenium-webdriver";
import { afterAll, beforeAll, describe, it } from "vitest";
import { BUILD_DIR } from "../harness/backend";
import { spawnGroup, until as pollUntil } from "../harness/processes";
import { SESSION_HOOK_LIMIT_MS, signInThroughScreen, startProgramWindow, type ProgramWindow } from "../harness/window";
import { clickLabelled, coreUse, describeUse, hideThroughCloseButton, memoryOf, programPid, treeMemory, type CoreUse, type TreeMemory } from "./cpu";
import { reportRow } from "./report";

const SAMPLE_MS = 20_000;
const SETTLE_MS = 3_000;
const HIDDEN_SETTLE_MS = 10_000;
const LIMIT_MS = 60_000;
// Room for what the client does beside the drawings (its polls, its backend) and for the noise of
// a shared machine.
const SHOWN_GOAL = 1.1;
// The connected home page shown, drawings and all, in share of a core.
const DRAWINGS_GOAL_PERCENT = 15;
const HIDDEN_GOAL_PERCENT = 0.5;
const MIB = 1024 * 1024;
// The whole tree against a bare window with the same page: the client may add its backend and the
// kernel (about 5 % of that window's 480 MiB) and about as much again for the signed-in page's
// own state. Against the blank page it also carries what the front end costs in a bare window
// (1.23 × the blank page).
const TREE_GOAL_SAME_PAGE = 1.1;
const TREE_GOAL_BLANK = 1.35;
// The backend's share of the window process, resident, and its own anonymous memory. Resident
// rather than proportional: a proportional share moves by tens of MiB with whatever else on the
// machine maps the same libraries, while the libraries both windows map count alike in both
// resident figures.
const BACKEND_GOAL_MIB = 15;
const BACKEND_ANON_GOAL_MIB = 10;

const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
const percent = (use: CoreUse) => `${(use.total * 100).toFixed(1)} % of a core`;
const mib = (bytes: number) => `${(bytes / MIB).toFixed(1)} MiB`;

describe("what the page's drawings cost", () => {
  let program: ProgramWindow;

  beforeAll(async () => {
    program = await startProgramWindow({ signIn: false, accountLines: true });
  }, SESSION_HOOK_LIMIT_MS + LIMIT_MS);

  afterAll(async () => {
    await program?.session.executeScript(`fetch("ipc://localhost/core_stop", { method: "POST", body: "{}" }); return true;`).catch(() => undefined);
    await program?.stop();
  });

  // Runs `measure` with the pid of a bare window showing `args` on the program's display, once it
  // has loaded and settled; `hidden`, once it has then been hidden and has settled again as the
  // client did after its close button.
  async function withBareWindow<T>(args: string[], measure: (bare: number) => Promise<T>, hidden = false): Promise<T> {
    const bare = spawnGroup("bare window", join(BUILD_DIR, "bench", "startup_window"), args, { env: program.driver.env });
    try {
      if (!(await pollUntil(() => bare.output().includes("diagnostic: first command answered"), LIMIT_MS))) {
        throw new Error(`the bare window never loaded\n${bare.output()}`);
      }
      await settle();
      if (hidden) {
        process.kill(bare.child.pid!, "SIGUSR2");
        if (!(await pollUntil(() => bare.output().includes("diagnostic: window hidden"), LIMIT_MS))) {
          throw new Error(`the bare window never hid\n${bare.output()}`);
        }
        await new Promise((resolve) => setTimeout(resolve, HIDDEN_SETTLE_MS));
      }
      const result = await measure(bare.child.pid!);
      // The bare page's own errors would make its figure meaningless.
      if (bare.output().includes("CONSOLE JS ERROR")) throw new Error(`the bare window's page failed\n${bare.output()}`);
      return result;
    } finally {
      await bare.stop();
    }
  }

  // The client's tree and a bare window with `args`, measured over the same stretch of time, so a
  // busy machine weighs on both alike.
  const beside = (pid: number, args: string[], hidden = false) =>
    withBareWindow(args, (bare) => Promise.all([coreUse(pid, SAMPLE_MS), coreUse(bare, SAMPLE_MS)]), hidden);

  // A bare window's window process and its whole tree.
  const bareMemory = (args: string[], hidden = false) =>
    withBareWindow(args, async (bare) => ({ window: memoryOf(bare), tree: treeMemory(bare) }), hidden);

  it("prints the sign-in screen's, the shown connected page's and the hidden client's processor time, and the connected client's memory", { timeout: 20 * LIMIT_MS }, async () => {
    const session: WebDriver = program.session;
    const pid = programPid(program);

    await session.wait(until.elementLocated(By.css(".app-auth fieldset:not([disabled]) #account-email")), LIMIT_MS);
    const [signIn, signInBare] = await beside(pid, ["--page"]);
    reportRow({
      what: "CPU, sign-in screen shown",
      figure: percent(signIn),
      baseline: `${percent(signInBare)}, bare window, same page`,
      ratio: signIn.total / signInBare.total,
      goal: { op: "≤", limit: SHOWN_GOAL, of: "ratio" },
      detail: `the client: ${describeUse(signIn)}`,
    });

    await signInThroughScreen(session);
    await session.wait(until.elementLocated(By.css("[data-testid=toolbar]")), LIMIT_MS);
    // The dark theme, where the bands are drawn.
    await clickLabelled(session, "切换暗黑模式");
    const power = await session.wait(until.elementLocated(By.css("[data-testid=power-button]")), LIMIT_MS);
    await session.wait(until.elementIsEnabled(power), LIMIT_MS);
    await power.click();
    await session.wait(until.elementLocated(By.css('[data-testid=power-button][data-on="true"] .electric-logo canvas')), LIMIT_MS);
    // The bands' canvas, or their picture when drawn in software.
    await session.wait(until.elementLocated(By.css(".acceleration-background .color-bends-container > :is(canvas, img)")), LIMIT_MS);
    await settle();
    const [shown, pageBare] = await beside(pid, ["--page"]);

    // Memory, connected and shown, against the same page in a bare window alone beside it.
    await settle();
    const shownMemory = { window: memoryOf(pid), tree: treeMemory(pid) };
    const pageShown = await bareMemory(["--page"]);

    // Hidden by the page's own close button; the program runs on, connected.
    await hideThroughCloseButton(session, LIMIT_MS);
    // The web process winds down for a few seconds after its window goes; the figure is the rest.
    await new Promise((resolve) => setTimeout(resolve, HIDDEN_SETTLE_MS));
    const [hidden, hiddenBare] = await beside(pid, ["--page"], true);
    // Memory, connected and hidden, against both bare windows hidden: neither draws anything, so
    // what the home page draws does not count as the backend's.
    const client = { window: memoryOf(pid), tree: treeMemory(pid) };
    const blank = await bareMemory(["--blank"], true);
    const samePage = await bareMemory(["--page"], true);
    reportRow({
      what: "CPU, connected home page shown",
      figure: percent(shown),
      baseline: `${percent(pageBare)}, bare window, the client's page without the drawings`,
      ratio: pageBare.total > 0 ? shown.total / pageBare.total : undefined,
      value: shown.total * 100,
      goal: { op: "≤", limit: DRAWINGS_GOAL_PERCENT, of: "figure", unit: "%" },
      detail:
        `the client: ${describeUse(shown)}. Drawn in software the power button's electricity paints six frames a second at ` +
        "half resolution and the colour bands are a picture drawn once; a GPU would draw both at every display frame and " +
        "full resolution and take the rasterising and compositing off the processor, leaving it the frames' scripts and the " +
        "page's polls (a few percent of a core)",
    });
    reportRow({
      what: "CPU, connected, window hidden",
      figure: percent(hidden),
      baseline: `${percent(hiddenBare)}, bare window, same page, hidden`,
      ratio: hiddenBare.total > 0 ? hidden.total / hiddenBare.total : undefined,
      value: hidden.total * 100,
      goal: { op: "≤", limit: HIDDEN_GOAL_PERCENT, of: "figure", unit: "%" },
      detail: describeUse(hidden, true) || "nothing ran",
    });
    const processes = (tree: TreeMemory) => tree.byProcess.map(([name, m]) => `${name} ${mib(m.rss)}`).join(", ");
    const treeDetail = (bare: { tree: TreeMemory }) =>
      `resident, shared pages counted in each process; the client: ${processes(client.tree)}; the bare window: ${processes(bare.tree)}`;
    reportRow({
      what: "memory, connected, shown, whole tree",
      figure: mib(shownMemory.tree.rss),
      baseline: `${mib(pageShown.tree.rss)}, bare window, same page`,
      ratio: shownMemory.tree.rss / pageShown.tree.rss,
      detail: `the client's home page with its drawings against the bare window's sign-in screen; the client: ${processes(shownMemory.tree)}; the bare window: ${processes(pageShown.tree)}`,
    });
    reportRow({
      what: "memory, connected, shown, backend's share",
      figure: mib(shownMemory.window.rss - pageShown.window.rss),
      detail: `resident: the window process ${mib(shownMemory.window.rss)} less a bare window's with the same page ${mib(pageShown.window.rss)}; the home page's drawings included`,
    });
    reportRow({
      what: "memory, connected, hidden, whole tree",
      figure: mib(client.tree.rss),
      baseline: `${mib(samePage.tree.rss)}, bare window, same page, hidden`,
      ratio: client.tree.rss / samePage.tree.rss,
      goal: { op: "≤", limit: TREE_GOAL_SAME_PAGE, of: "ratio" },
      detail: treeDetail(samePage),
    });
    reportRow({
      what: "memory, connected, hidden, whole tree",
      figure: mib(client.tree.rss),
      baseline: `${mib(blank.tree.rss)}, bare window, blank page, hidden`,
      ratio: client.tree.rss / blank.tree.rss,
      goal: { op: "≤", limit: TREE_GOAL_BLANK, of: "ratio" },
      detail: treeDetail(blank),
    });
    const backend = client.window.rss - samePage.window.rss;
    const backendAnon = client.window.anon - samePage.window.anon;
    reportRow({
      what: "memory, connected, hidden, backend's share",
      figure: mib(backend),
      value: backend / MIB,
      goal: { op: "≤", limit: BACKEND_GOAL_MIB, of: "figure", unit: "MiB" },
      detail: `resident: the window process ${mib(client.window.rss)} less a bare window's with the same page, hidden, ${mib(samePage.window.rss)}; proportional ${mib(client.window.pss)} less ${mib(samePage.window.pss)}`,
    });
    reportRow({
      what: "memory, connected, hidden, backend's anonymous",
      figure: mib(backendAnon),
      value: backendAnon / MIB,
      goal: { op: "≤", limit: BACKEND_ANON_GOAL_MIB, of: "figure", unit: "MiB" },
      detail: `the window process ${mib(client.window.anon)} less a bare window's with the same page, hidden, ${mib(samePage.window.anon)}`,
    });
  });
});
