import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { readServiceStatusEarly, resetServiceStatusStore, serviceSnapshot, subscribeServiceStatus, type ServiceSnapshot } from "./serviceStatus";

describe("the service status read at start", () => {
  let backend: FakeBackend;
  let asked: number;
  let restore: () => void;

  beforeEach(() => {
    resetServiceStatusStore();
    backend = createFakeBackend();
    asked = 0;
    backend.on("startup_service_status", () => {
      asked += 1;
      return { state: "ready", message: "后台服务已就绪" };
    });
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
  });
  afterEach(() => {
    resetServiceStatusStore();
    restore();
  });

  it("is asked once, and a store that looks later gets that answer without asking again", async () => {
    readServiceStatusEarly();
    readServiceStatusEarly();
    const seen: ServiceSnapshot[] = [];
    const stop = subscribeServiceStatus((next) => seen.push(next));
    await expect.poll(() => serviceSnapshot().status?.state).toBe("ready");
    expect(seen.at(-1)?.status?.message).toBe("后台服务已就绪");
    expect(asked).toBe(1);
    stop();
  });

  it("is not asked again once the status is known", async () => {
    readServiceStatusEarly();
    await expect.poll(() => serviceSnapshot().status?.state).toBe("ready");
    readServiceStatusEarly();
    const stop = subscribeServiceStatus(() => undefined);
    expect(asked).toBe(1);
    stop();
  });
});
