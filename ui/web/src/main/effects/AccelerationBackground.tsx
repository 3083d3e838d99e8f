import { useEffect, useRef, useState } from "react";
import { useDocumentVisible } from "../../components/ui/document-visibility";
import type { ColorBendsInputs } from "./colorBends";
import { prefersReducedMotion } from "./frames";
import "./effects.css";

const BANDS: Partial<ColorBendsInputs> = {
  colors: ["#ff5c7a", "#8a5cff", "#00ffd1"],
  rotation: 90,
  speed: 0.2,
  scale: 1,
  frequency: 1,
  warpStrength: 1,
  mouseInfluence: 0,
  noise: 0.15,
  parallax: 0,
  iterations: 1,
  intensity: 1.5,
  bandWidth: 6,
  transparent: true,
};

function documentDark(): boolean {
  return document.documentElement.getAttribute("data-theme") === "dark";
}

// The layer behind an accelerating window's content. In the dark theme it carries the colour
// bands, loaded the first time they are needed; the light theme has only the layer's gradient.
// The bands' drawing and its GPU context exist only while the window is shown: in the tray they
// would hold their memory for nothing, and they start again when the window comes back.
export function AccelerationBackground() {
  const [dark, setDark] = useState(documentDark);
  const visible = useDocumentVisible();
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const observer = new MutationObserver(() => setDark(documentDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const element = host.current;
    if (!dark || !visible || !element) return;
    let removed = false;
    let dispose = () => {};
    void import("./colorBends").then(({ mountColorBends, COLOR_BENDS_DEFAULTS }) => {
      if (removed) return;
      const bands = mountColorBends(element, { ...COLOR_BENDS_DEFAULTS, ...BANDS }, prefersReducedMotion());
      if (bands) dispose = () => bands.dispose();
    });
    return () => {
      removed = true;
      dispose();
    };
  }, [dark, visible]);

  return (
    <div className="acceleration-background" data-theme-look={dark ? "dark" : "light"} aria-hidden="true">
      {dark && <div ref={host} className="color-bends-container" />}
    </div>
  );
}
