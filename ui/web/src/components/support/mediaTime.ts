// Minutes and seconds, each at least two digits; minutes are not wrapped into hours, so a video
// of 75 minutes reads 75:00.
export function formatMediaTime(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export const PLAYBACK_RATES = [0.5, 1, 1.25, 1.5, 2] as const;

// The rate after `rate` in the button's cycle; a rate outside the cycle goes back to its start.
export function nextPlaybackRate(rate: number): number {
  const index = PLAYBACK_RATES.indexOf(rate as (typeof PLAYBACK_RATES)[number]);
  return PLAYBACK_RATES[(index + 1) % PLAYBACK_RATES.length] ?? 1;
}

export interface VolumeState {
  volume: number;
  // The volume to return to when sound comes back: the last one above zero.
  remembered: number;
}

export function toggleMute(state: VolumeState): VolumeState {
  if (state.volume > 0) return { volume: 0, remembered: state.volume };
  return { volume: state.remembered > 0 ? state.remembered : 1, remembered: state.remembered };
}

export function setVolume(state: VolumeState, volume: number): VolumeState {
  const clamped = Math.min(1, Math.max(0, Number.isFinite(volume) ? volume : 0));
  return { volume: clamped, remembered: clamped > 0 ? clamped : state.remembered };
}

// A duration the element reports as NaN or Infinity (a live or unindexed stream) counts as unknown.
export function knownDuration(duration: number): number {
  return Number.isFinite(duration) && duration > 0 ? duration : 0;
}
