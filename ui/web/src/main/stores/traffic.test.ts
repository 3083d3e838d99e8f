import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appendSample, HISTORY_LIMIT, TRAFFIC_POLL_MS, TrafficStore, type ConnectionStats, type Sample } from "./traffic";
import { setDocumentHidden } from "../../test/visibility";

function stats(session: string, uploadRate: number, downloadRate: number): ConnectionStats {
  return { session, uploadTotal: 0, downloadTotal: 0, uploadRate, downloadRate, connections: [], connectionCount: 0 };
}

describe("traffic history", () => {
  const start = 1_000_000;
  const at = (time: number, upload: number | null = 1, download: number | null = 2): Sample => ({ time, upload, download });

  it.each([
    { name: "first sample", previous: undefined, session: "a", now: start, expected: [at(start)] },
    { name: "a second later appends", previous: [at(start)], session: "a", now: start + 1000, expected: [at(start), at(start + 1000)] },
    { name: "less than a second later keeps the first only", previous: [at(start)], session: "a", now: start + 999, expected: [at(start)] },
    {
      name: "a pause of more than five seconds leaves a gap",
      previous: [at(start)],
      session: "a",
      now: start + 5001,
      expected: [at(start), at(start + 1500, null, null), at(start + 5001)],
    },
    { name: "a new kernel session starts over", previous: [at(start)], session: "b", now: start + 1500, expected: [at(start + 1500)] },
    {
      name: "samples older than ten minutes fall out",
      previous: [at(start), at(start + 600_000)],
      session: "a",
      now: start + 600_001,
      expected: [at(start + 600_000)],
    },
  ])("$name", ({ previous, session, now, expected }) => {
    expect(appendSample(previous, "a", stats(session, 1, 2), now)).toEqual(expected);
  });

  it("stores negative rates as 0 and unreadable ones as gaps, and keeps at most 402 samples", () => {
    const odd = { ...stats("a", -5, 0), downloadRate: "x" as unknown as number };
    expect(appendSample(undefined, undefined, odd, start)).toEqual([{ time: start, upload: 0, download: null }]);
    const full = Array.from({ length: HISTORY_LIMIT }, (_, i) => at(start + i * 1000));
    const next = appendSample(full, "a", stats("a", 1, 2), start + HISTORY_LIMIT * 1000);
    expect(next).toHaveLength(HISTORY_LIMIT);
    expect(next[0]!.time).toBe(start + 1000);
  });
});

describe("traffic store", () => {
  let answers: (() => Promise<ConnectionStats>)[];
  let requests: number;
  let store: TrafficStore;

  beforeEach(() => {
    vi.useFakeTimers();
    answers = [];
    requests = 0;
    store = new TrafficStore({
      stats: () => {
        requests += 1;
        return (answers.shift() ?? (() => Promise.resolve(stats("s", 10, 20))))();
      },
      now: () => Date.now(),
    });
  });
  afterEach(() => {
    setDocumentHidden(false);
    vi.useRealTimers();
  });

  it("polls only while a view is active and the document is visible, one request at a time", async () => {
    await store.poll();
    expect(requests).toBe(0);

    const leave = store.enter();
    const leaveToo = store.enter();
    expect(requests).toBe(1);
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS);
    expect(requests).toBe(2);
    expect(store.read().stats?.uploadRate).toBe(10);

    setDocumentHidden(true);
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS * 3);
    expect(requests).toBe(2);
    // Back in view: one read at once, so the rates shown are current.
    setDocumentHidden(false);
    expect(requests).toBe(3);
    await vi.advanceTimersByTimeAsync(0);

    let release: (value: ConnectionStats) => void = () => {};
    answers.push(() => new Promise((resolve) => (release = resolve)));
    const first = store.poll();
    const second = store.poll();
    expect(second).toBe(first);
    expect(requests).toBe(4);
    release(stats("s", 1, 1));
    await first;

    leave();
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS);
    expect(requests).toBe(5);
    leaveToo();
    expect(store.read()).toEqual({ error: "" });
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS * 3);
    expect(requests).toBe(5);
  });

  it("keeps the history through a failed poll but drops the statistics, and ignores answers of a past run", async () => {
    const leave = store.enter();
    await vi.advanceTimersByTimeAsync(0);
    answers.push(() => Promise.reject("内核未运行"));
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS);
    expect(store.read()).toMatchObject({ error: "内核未运行", session: "s" });
    expect(store.read().stats).toBeUndefined();
    expect(store.read().history).toHaveLength(1);

    let late: (value: ConnectionStats) => void = () => {};
    answers.push(() => new Promise((resolve) => (late = resolve)));
    const pending = store.poll();
    leave();
    const leaveAgain = store.enter();
    late(stats("old", 99, 99));
    await pending;
    expect(store.read().session).not.toBe("old");
    leaveAgain();
  });

  it("pauses while a view is active, and polls once on resume", async () => {
    expect(store.pause()).toBeTypeOf("function");
    const leave = store.enter();
    await vi.advanceTimersByTimeAsync(0);
    const resume = store.pause();
    expect(store.read()).toEqual({ error: "" });
    await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS * 2);
    expect(requests).toBe(1);
    resume();
    expect(requests).toBe(2);
    leave();
  });
});
