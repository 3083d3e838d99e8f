import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createBridge, installBridge } from "../../bridge/bridge";
import { SHELL_ENDPOINT } from "../../bridge/environment";
import { createFakeBackend, type FakeBackend } from "../../bridge/fakeBackend";
import { STORAGE_KEYS } from "../../preferences/storage";
import { LATENCY_METRIC, LatencyRunner, readCachedDelays, RETESTED_STALE, writeCachedDelays, type Delays, type LatencyResult } from "./latency";

function success(id: string, delayMs: number, measuredAtMs = 0): LatencyResult {
  return { id, engine: "pelk", delayMs, status: "success", error: null, measurement: { metric: LATENCY_METRIC, totalMs: delayMs + 5, transportRttMs: null, measuredAtMs } };
}

describe("latency runs", () => {
  let backend: FakeBackend;
  let restore: () => void;
  let delays: Delays;
  let testing: boolean[];
  let error: string;
  let runner: LatencyRunner;

  beforeEach(() => {
    backend = createFakeBackend();
    restore = installBridge(createBridge(backend.transport, { insideShell: true, label: "main", endpoint: SHELL_ENDPOINT }));
    delays = {};
    testing = [];
    error = "";
    runner = new LatencyRunner({
      delays: () => delays,
      update: (change) => void (delays = change(delays)),
      setTesting: (value) => void testing.push(value),
      setError: (text) => void (error = text),
      engineOf: () => "pelk",
    });
    let batches = 0;
    backend.on("latency_batch_begin", () => ({ id: ++batches, ttl_ms: 30_000 }));
    backend.on("latency_cancel", () => null);
  });
  afterEach(() => restore());

  it("tests each line once, at most four at a time", async () => {
    let inFlight = 0;
    let most = 0;
    backend.on("latency_batch_node", async (args) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 5));
      inFlight -= 1;
      return success(String(args.id), 10);
    });
    const ids = ["a", "b", "c", "d", "e", "f", "g", "a"];
    await runner.run(ids);
    expect(most).toBe(4);
    expect(backend.calls.filter((c) => c.command === "latency_batch_node").map((c) => c.args.id).sort()).toEqual(["a", "b", "c", "d", "e", "f", "g"]);
    expect(Object.values(delays).every((r) => r.status === "success")).toBe(true);
    expect(testing).toEqual([true, false]);
  });

  it("tests a line again in a new batch when its batch went stale, and marks it interrupted when that happens twice", async () => {
    const answers: Record<string, (batch: number) => unknown> = {
      once: (batch) => (batch === 1 ? { id: "once", status: "cancelled", error: "测速快照已变化", delayMs: null, engine: "pelk" } : success("once", 30)),
      twice: () => {
        throw "测速代际已变化";
      },
      broken: () => {
        throw "线路不存在，请刷新线路";
      },
    };
    backend.on("latency_batch_node", (args) => answers[String(args.id)]!(Number(args.batchId)));
    await runner.run(["once", "twice", "broken"]);
    expect(delays.once).toMatchObject({ status: "success", delayMs: 30 });
    expect(delays.twice).toMatchObject({ status: "interrupted", delayMs: null, error: RETESTED_STALE });
    expect(delays.broken).toMatchObject({ status: "failed", error: "线路不存在，请刷新线路" });
    expect(backend.calls.filter((c) => c.command === "latency_batch_begin")).toHaveLength(2);
    expect(backend.calls.filter((c) => c.command === "latency_batch_node" && c.args.id === "broken")).toHaveLength(1);
  });

  it("ignores a second start, cancels, and keeps late answers of the cancelled run out", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    backend.on("latency_batch_node", async (args) => {
      await gate;
      return success(String(args.id), 10);
    });
    const run = runner.run(["a", "b"]);
    await expect.poll(() => delays.a?.status).toBe("testing");
    await runner.run(["c"]);
    expect(backend.calls.filter((c) => c.command === "latency_batch_begin")).toHaveLength(1);
    await runner.cancel();
    expect([delays.a?.status, delays.b?.status]).toEqual(["cancelled", "cancelled"]);
    release();
    await run;
    expect([delays.a?.status, delays.b?.status]).toEqual(["cancelled", "cancelled"]);
    expect(backend.calls.some((c) => c.command === "latency_cancel")).toBe(true);
  });

  it("reports a failed batch and interrupts the lines it left testing", async () => {
    backend.on("latency_batch_begin", () => {
      throw "暂无可测速线路";
    });
    delays = { a: { id: "a", engine: "pelk", delayMs: null, status: "testing", error: null } };
    await runner.run(["a"]);
    expect(error).toBe("暂无可测速线路");
    expect(delays.a).toMatchObject({ status: "interrupted", error: "暂无可测速线路" });
  });
});

describe("latency cache", () => {
  const now = 10_000_000;
  it("keeps finished results, and on reading drops stale, foreign or unfinished ones", () => {
    writeCachedDelays({
      fresh: success("fresh", 20, now - 29_000),
      old: success("old", 20, now - 31_000),
      failed: { id: "failed", engine: "pelk", delayMs: null, status: "failed", error: "x", measurement: { metric: LATENCY_METRIC, measuredAtMs: now - 4_000 } },
      oldFailure: { id: "oldFailure", engine: "pelk", delayMs: null, status: "timeout", error: "x", measurement: { metric: LATENCY_METRIC, measuredAtMs: now - 6_000 } },
      running: { id: "running", engine: "pelk", delayMs: null, status: "testing", error: null },
      other: { ...success("other", 20, now), measurement: { metric: "another", measuredAtMs: now } },
      moved: success("elsewhere", 20, now),
    });
    const stored = JSON.parse(localStorage.getItem(STORAGE_KEYS.latency)!) as Record<string, unknown>;
    expect(Object.keys(stored).sort()).toEqual(["failed", "fresh", "moved", "old", "oldFailure", "other"]);
    expect(Object.keys(readCachedDelays(now)).sort()).toEqual(["failed", "fresh"]);
    localStorage.setItem(STORAGE_KEYS.latency, "[not json");
    expect(readCachedDelays(now)).toEqual({});
  });
});
