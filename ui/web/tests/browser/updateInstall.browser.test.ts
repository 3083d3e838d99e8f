// The whole update in chromium against the real program: a release the operator publishes is
// offered, downloaded with the dialog's bar following the download, verified against the update
// fixtures' key and installed; the installer stand-in records its start and the client ends with
// exit code 0.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installerRecords, operatorAdmin, startBackend, UPDATE_FIXTURES_DIR, UPDATE_HOST } from "../harness/backend";
import { openPage } from "../harness/chromium";
import { closeMainPage, pageOptionsFor, type MainPage } from "../harness/mainPage";

// Waits end on the state; the limit only keeps a broken run from hanging.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 60_000, interval: 200 });

describe("an update installed through the update dialog", () => {
  const recordDir = mkdtempSync(join(tmpdir(), "corvane-installer-record-"));
  const record = join(recordDir, "record.jsonl");
  const main: Partial<MainPage> = {};

  // The release is published before the page opens, so the page's own check at start offers it.
  beforeAll(async () => {
    main.backend = await startBackend({ updateFixtures: true, env: { CORVANE_INSTALLER_RECORD: record } });
    // The installer comes in parts from the stand-in's own package route, so the download is
    // seen in its middle.
    await operatorAdmin(main.backend.operator, "POST", "/release", {
      release: { version: "3.0.4", signature: "installer.exe", package: "paced/installer.exe", host: UPDATE_HOST, notes: "修复已知问题，提升连接稳定性。" },
    });
    main.opened = await openPage(pageOptionsFor(main.backend));
    await main.opened.page.goto(`${main.opened.origin}/`);
  });

  afterAll(async () => {
    await closeMainPage(main);
    rmSync(recordDir, { recursive: true, force: true });
  });

  const records = () => installerRecords(record);

  it("offers, downloads, verifies and installs the release, and the client exits with 0", async () => {
    const backend = main.backend!;
    const { page } = main.opened!;
    const dialog = page.getByRole("dialog", { name: "发现新版本 v3.0.4" });
    await dialog.waitFor({ timeout: 60_000 });
    expect(await dialog.getByTestId("update-versions").textContent()).toBe("当前版本 v3.0.3");
    expect(await dialog.textContent()).toContain("修复已知问题，提升连接稳定性。");

    // Every value the bar takes while the download runs.
    await page.evaluate(() => {
      const seen: number[] = [];
      (window as unknown as { progressSeen: number[] }).progressSeen = seen;
      const take = () => {
        const bar = document.querySelector('[role="progressbar"][aria-label="更新下载进度"]');
        const value = bar?.getAttribute("aria-valuenow");
        if (value != null && seen[seen.length - 1] !== Number(value)) seen.push(Number(value));
      };
      new MutationObserver(take).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
    });
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await dialog.getByRole("progressbar", { name: "更新下载进度" }).waitFor({ timeout: 60_000 });
    await poll(() => dialog.textContent()).toContain("签名校验通过，安装时会断开连接并重启客户端。");
    expect(await dialog.getByRole("progressbar").count()).toBe(0);
    const seen = await page.evaluate(() => (window as unknown as { progressSeen: number[] }).progressSeen);
    expect(seen.some((value) => value > 0 && value < 100), `bar values ${seen.join(", ")}`).toBe(true);
    expect(seen, "the bar never goes back").toEqual([...seen].sort((a, b) => a - b));
    // The package came from the stand-in's route on the named host.
    const fetched = (await operatorAdmin<{ path: string }[]>(backend.operator, "GET", "/requests")).filter(
      (entry) => entry.path === "/api/client/update-packages/paced/installer.exe",
    );
    expect(fetched.length).toBe(1);

    await dialog.getByRole("button", { name: "安装并重启" }).click();
    expect(await backend.bridge.exited).toBe(0);
    await poll(() => records().length).toBe(1);
    const [started] = records();
    expect(started!.program.endsWith("岚帆加速器-3.0.4-installer.exe")).toBe(true);
    expect(started!.parameters.startsWith("/P /UPDATE /R /ARGS ")).toBe(true);
    expect(started!.env.CORVANE_INSTALLER_RECORD).toBe(record);
    expect(readFileSync(started!.program).equals(readFileSync(join(UPDATE_FIXTURES_DIR, "installer.exe")))).toBe(true);
  });
});
