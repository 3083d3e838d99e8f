import { bridge } from "../bridge/bridge";

// The media viewer window of the support chat. The image viewer and video player arrive
// with the support chat; until then the window mounts an empty surface, and only inside the
// shell.
export function MediaViewerWindow() {
  if (!bridge().insideShell()) return null;
  return <div className="media-viewer-window" data-window="media-viewer" />;
}
