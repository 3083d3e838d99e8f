// Timers a run is handed in its dependencies, kept for the test to look at and fire: each with
// its callback, its delay and whether it was cleared.
export interface FakeTimer {
  run: () => void;
  ms: number;
  cleared: boolean;
}

export function fakeTimers() {
  const timers: FakeTimer[] = [];
  return {
    timers,
    setTimer: (run: () => void, ms: number): unknown => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer: unknown) => {
      (timer as FakeTimer).cleared = true;
    },
  };
}
