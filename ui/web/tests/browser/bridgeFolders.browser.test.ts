// The programs the test bridge starts (the background service's installer, the service itself,
// the system programs) keep to the bridge's folders, as they do beside the desktop program, and
// never reach the user's own.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startOperator, startTestBridge, type OperatorStandIn, type TestBridge } from "../harness/backend";

describe("programs the test bridge starts", () => {
  let operator: OperatorStandIn;
  let bridge: TestBridge;
  // Where a program would fall back to without the bridge's folders.
  const user = mkdtempSync(join(tmpdir(), "corvane-user-"));

  beforeAll(async () => {
    operator = await startOperator();
    bridge = await startTestBridge(operator, {
      env: {
        HOME: user,
        XDG_STATE_HOME: join(user, "state"),
        XDG_DATA_HOME: join(user, "data"),
        XDG_CACHE_HOME: join(user, "cache"),
        XDG_RUNTIME_DIR: join(user, "runtime"),
      },
    });
  });

  afterAll(async () => {
    await bridge?.stop();
    await operator?.stop();
    rmSync(user, { recursive: true, force: true });
  });

  it("register the background service in the bridge's machine state, and remove it there", async () => {
    // The kernel's libraries ship beside it; the installer copies them with it.
    for (const library of ["libcronet.dll", "wintun.dll"]) writeFileSync(join(bridge.root, "resources", "cores", library), library);
    const registered = await bridge.call<{ ready: boolean }>("tun_service_action", { action: "register" });
    expect(registered).toMatchObject({ ready: true });
    const table = join(bridge.root, "platform", "services.json");
    expect(readFileSync(table, "utf8")).toContain("pelk_service_");

    await bridge.call("tun_service_action", { action: "unregister" });
    expect(readFileSync(table, "utf8")).not.toContain("pelk_service_");
    expect(existsSync(user) && readdirSync(user)).toEqual([]);
  });
});
