import { lazy, Suspense, type ReactNode } from "react";
import { PreferencesProvider } from "../preferences/PreferencesProvider";
import { Toaster } from "../toast/Toaster";
import { TooltipLayer } from "../tooltip/TooltipLayer";
import { MediaViewerWindow } from "../windows/MediaViewerWindow";
import { SupportMenuWindow } from "../windows/SupportMenuWindow";
import { RenderGuard } from "./RenderGuard";
import type { WindowMode } from "./windowMode";

// All screens live in one module that is fetched only for the main window.
const MainModule = lazy(() => import("../main/MainApp"));

function MainWindow({ main }: { main: ReactNode }) {
  return (
    <>
      <Suspense fallback={null}>{main}</Suspense>
      <Toaster />
      <TooltipLayer />
    </>
  );
}

export function App({ mode, main = <MainModule /> }: { mode: WindowMode; main?: ReactNode }) {
  let content: ReactNode;
  switch (mode) {
    case "support-menu":
      content = <SupportMenuWindow />;
      break;
    case "media-viewer":
      content = <MediaViewerWindow />;
      break;
    case "main":
      content = <MainWindow main={main} />;
      break;
  }
  return (
    <PreferencesProvider>
      <RenderGuard>{content}</RenderGuard>
    </PreferencesProvider>
  );
}
