// The accelerating home page's look: the colour-band drawing behind the window and the class
// that lets the frame show it through.
import { AccelerationBackground } from "../effects/AccelerationBackground";

export const ACCELERATION_CLASS = "acceleration-window";

export function AccelerationLayer({ on }: { on: boolean }) {
  return on ? <AccelerationBackground /> : null;
}
