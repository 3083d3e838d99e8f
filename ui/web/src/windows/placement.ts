// Where the support windows go on the screen. The shell reports positions and sizes in device
// pixels; windows are placed in logical pixels of the monitor they are on.

export interface ScreenMonitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const MENU_WIDTH = 360;
export const MENU_HEIGHT = 470;
// The menu is drawn 8 px inside its window, and its reaction row starts about 152 px left of
// its middle, so the pointer lands on the row's first reactions.
const MENU_POINTER_LEFT = 152;
const MENU_POINTER_TOP = 8;

function scaleOf(value: number): number {
  return Number.isFinite(value) && value > 0 ? value : 1;
}

// The monitor in its own logical pixels.
export function logicalMonitor(monitor: ScreenMonitor): Rect {
  const scale = scaleOf(monitor.scaleFactor);
  return {
    left: monitor.position.x / scale,
    top: monitor.position.y / scale,
    width: monitor.size.width / scale,
    height: monitor.size.height / scale,
  };
}

export function menuSize(monitor: ScreenMonitor): { width: number; height: number } {
  const area = logicalMonitor(monitor);
  return { width: Math.min(MENU_WIDTH, area.width), height: Math.min(MENU_HEIGHT, area.height) };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), Math.max(low, high));
}

// The menu window's top-left corner for a pointer at `pointer` (CSS pixels of the main window),
// kept whole inside the monitor.
export function menuPosition(
  main: { x: number; y: number; scale: number },
  pointer: { x: number; y: number },
  monitor: ScreenMonitor,
): { x: number; y: number } {
  const windowScale = scaleOf(main.scale);
  const monitorScale = scaleOf(monitor.scaleFactor);
  const area = logicalMonitor(monitor);
  const size = menuSize(monitor);
  const left = (main.x + pointer.x * windowScale) / monitorScale - MENU_POINTER_LEFT;
  const top = (main.y + pointer.y * windowScale) / monitorScale - MENU_POINTER_TOP;
  return {
    x: Math.round(clamp(left, area.left, area.left + area.width - size.width)),
    y: Math.round(clamp(top, area.top, area.top + area.height - size.height)),
  };
}

// The inline copy's rectangle (CSS pixels of the main window) in the media window's coordinates,
// which cover the monitor from its top-left corner.
export function mediaOrigin(main: { x: number; y: number; scale: number }, rect: Rect, monitor: ScreenMonitor): Rect {
  const windowScale = scaleOf(main.scale);
  const monitorScale = scaleOf(monitor.scaleFactor);
  return {
    left: (main.x + rect.left * windowScale - monitor.position.x) / monitorScale,
    top: (main.y + rect.top * windowScale - monitor.position.y) / monitorScale,
    width: (rect.width * windowScale) / monitorScale,
    height: (rect.height * windowScale) / monitorScale,
  };
}
