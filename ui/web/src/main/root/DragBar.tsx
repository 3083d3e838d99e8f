import { startWindowDrag } from "../stores/desktop";

// The window has no system frame: a thin bar along its top moves it.
export function DragBar() {
  return <div className="absolute inset-x-0 top-0 z-30 h-1.5" onMouseDown={startWindowDrag} data-drag-region aria-hidden="true" />;
}
