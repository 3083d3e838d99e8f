// The page of the bare window that runs the connected home page's drawings alone: the band layer
// over the whole window in the dark theme and the power button's electricity at the button's
// size, with the button's own values. The baseline of the shown client's cost (effects.perf.ts).
import { createRoot } from "react-dom/client";
import { AccelerationBackground } from "../../../src/main/effects/AccelerationBackground";
import { ElectricOutline } from "../../../src/main/effects/ElectricOutline";
import { BOLT_EFFECT } from "../../../src/main/home/PowerButton";

document.documentElement.setAttribute("data-theme", "dark");
const root = document.createElement("div");
document.body.appendChild(root);
createRoot(root).render(
  <div className="window">
    <AccelerationBackground />
    <div className="button">
      <ElectricOutline className="power-electric" {...BOLT_EFFECT} theme="dark" />
    </div>
  </div>,
);
