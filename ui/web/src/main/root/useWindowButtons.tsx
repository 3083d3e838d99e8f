// The window buttons the page draws itself where the window has no system frame: `controls`
// makes them, floating over the content or in the bar that holds them.
import { insideShell } from "../../bridge/bridge";
import { WindowControls } from "../shell/WindowControls";
import { drawsWindowControls, useDesktopStatus, useWindowControls } from "../stores/desktop";

export function useWindowButtons() {
  const { status } = useDesktopStatus();
  const shown = drawsWindowControls(status, insideShell());
  const windowState = useWindowControls(shown);
  const controls = (floating: boolean) =>
    shown ? (
      <WindowControls
        maximized={windowState.maximized}
        error={windowState.error}
        onAction={(action) => void windowState.act(action)}
        floating={floating}
      />
    ) : null;
  return { status, shown, controls };
}
