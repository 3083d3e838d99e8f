import { describe, expect, it } from "vitest";
import { MessageSound } from "./sound";

// A player on a hand-turned clock; `blocked` makes the system hold sound back.
function player() {
  const clock = { now: 0, blocked: false, plays: 0 };
  const timers: { at: number; run: () => void; cleared: boolean }[] = [];
  const sound = new MessageSound({
    now: () => clock.now,
    setTimer: (run, ms) => {
      const timer = { at: clock.now + ms, run, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      (timer as { cleared: boolean }).cleared = true;
    },
    play: async () => {
      if (clock.blocked) throw Object.assign(new Error("held"), { name: "NotAllowedError" });
      clock.plays++;
    },
    stop: () => undefined,
  });
  // Moves the clock to `ms` and runs the timers due by then.
  const advance = async (ms: number) => {
    clock.now = ms;
    for (const timer of timers.filter((t) => !t.cleared && t.at <= ms)) {
      timer.cleared = true;
      timer.run();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    }
  };
  return { sound, clock, advance };
}

describe("the reply sound", () => {
  it("sounds once for two replies within 600 ms and again for a later one", async () => {
    const { sound, clock, advance } = player();
    sound.request("a:1");
    await advance(0);
    sound.request("a:2");
    await advance(300);
    expect(clock.plays).toBe(1);
    clock.now = 700;
    sound.request("a:3");
    await advance(700);
    expect(clock.plays).toBe(2);
  });

  it("never sounds twice for one reply, also when it comes again later", async () => {
    const { sound, clock, advance } = player();
    sound.request("a:1");
    await advance(0);
    sound.request("a:1");
    await advance(5000);
    expect(clock.plays).toBe(1);
  });

  it("waits while the system holds sound back and plays on the user's first touch", async () => {
    const { sound, clock, advance } = player();
    clock.blocked = true;
    sound.request("a:1");
    await advance(0);
    expect(sound.state).toBe("blocked");
    expect(clock.plays).toBe(0);
    clock.blocked = false;
    sound.unlock();
    await advance(10);
    expect(clock.plays).toBe(1);
    expect(sound.state).toBe("ready");
  });

  it("drops what waited longer than two minutes", async () => {
    const { sound, clock, advance } = player();
    clock.blocked = true;
    sound.request("a:1");
    await advance(0);
    clock.blocked = false;
    clock.now = 121_000;
    sound.unlock();
    await advance(121_000);
    expect(clock.plays).toBe(0);
  });

  it("forgets played replies on reset and plays nothing after disposal", async () => {
    const { sound, clock, advance } = player();
    sound.request("a:1");
    await advance(0);
    sound.reset();
    sound.request("a:1");
    await advance(2000);
    expect(clock.plays).toBe(2);
    sound.dispose();
    sound.request("a:9");
    await advance(5000);
    expect(clock.plays).toBe(2);
  });
});
