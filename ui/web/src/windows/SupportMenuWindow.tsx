import { bridge } from "../bridge/bridge";

// The message menu window of the support chat. Its menu and emoji picker arrive with the
// support chat; until then the window mounts an empty surface, and only inside the shell.
export function SupportMenuWindow() {
  if (!bridge().insideShell()) return null;
  return <div className="support-menu-window" data-window="support-menu" />;
}
