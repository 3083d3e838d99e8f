// The short sound of a new support reply: one player for the window. Each reply asks with its
// own key, so a reply heard once is never heard again; replies close together sound once; the
// system may hold sound back until the user touches the window, and then what waits plays.
import messageSound from "./message.wav";

export type SoundState = "idle" | "ready" | "blocked" | "error";

export const PLAYED_KEEP = 256;
export const WAITING_KEEP = 32;
export const WAITING_MAX_AGE_MS = 120_000;
export const MIN_GAP_MS = 600;

export interface SoundDeps {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  // Plays the sound once; rejects with a NotAllowedError while the system holds sound back.
  play(): Promise<void>;
  stop(): void;
}

export class MessageSound {
  state: SoundState = "idle";
  private waiting: { key: string; at: number }[] = [];
  private played: string[] = [];
  private lastPlay = -Infinity;
  private timer: unknown = null;
  private playing = false;
  private disposed = false;

  constructor(private readonly deps: SoundDeps) {}

  request(key: string): void {
    if (this.disposed || this.played.includes(key) || this.waiting.some((w) => w.key === key)) return;
    const now = this.deps.now();
    // The chime that sounded a moment ago already told of this reply.
    if (this.state === "ready" && now - this.lastPlay < MIN_GAP_MS) {
      this.remember([key]);
      return;
    }
    this.waiting.push({ key, at: now });
    if (this.waiting.length > WAITING_KEEP) this.waiting.shift();
    this.schedule();
  }

  // A pointer or key press: the system lets sound through from now on.
  unlock(): void {
    if (this.waiting.length > 0) this.schedule();
  }

  reset(): void {
    this.waiting = [];
    this.played = [];
    this.lastPlay = -Infinity;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    this.deps.stop();
    this.state = this.state === "blocked" || this.state === "idle" ? "idle" : "ready";
  }

  dispose(): void {
    this.reset();
    this.disposed = true;
  }

  private remember(keys: string[]) {
    this.played.push(...keys);
    if (this.played.length > PLAYED_KEEP) this.played.splice(0, this.played.length - PLAYED_KEEP);
  }

  private schedule() {
    if (this.timer !== null || this.playing || this.disposed) return;
    const wait = Math.max(0, this.lastPlay + MIN_GAP_MS - this.deps.now());
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      void this.attempt();
    }, wait);
  }

  private async attempt() {
    const now = this.deps.now();
    this.waiting = this.waiting.filter((w) => now - w.at <= WAITING_MAX_AGE_MS);
    if (this.waiting.length === 0 || this.disposed) return;
    const keys = this.waiting.map((w) => w.key);
    this.playing = true;
    try {
      await this.deps.play();
      this.lastPlay = this.deps.now();
      this.waiting = this.waiting.filter((w) => !keys.includes(w.key));
      this.remember(keys);
      this.state = "ready";
    } catch (failure) {
      this.state = failure instanceof Error && failure.name === "NotAllowedError" ? "blocked" : "error";
    } finally {
      this.playing = false;
    }
    if (this.waiting.length > 0 && this.state === "ready") this.schedule();
  }
}

// The window's player over an audio element (the page's policy lets media load from itself).
export function windowSound(): MessageSound {
  let audio: HTMLAudioElement | null = null;
  return new MessageSound({
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    play: () => {
      audio ??= new Audio(messageSound);
      audio.volume = 0.6;
      audio.currentTime = 0;
      return audio.play();
    },
    stop: () => audio?.pause(),
  });
}
