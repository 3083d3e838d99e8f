// The head of the main column: nothing but the floating window buttons during a support
// conversation, a page header with history on settings-like pages, the toolbar elsewhere.
import type { ReactNode } from "react";
import { PageHeader, type HistoryButtonsProps } from "../shell/PageHeader";
import { Toolbar, type ToolbarProps } from "../shell/Toolbar";
import { headerTitle } from "../stores/navigation";

export interface MainHeaderProps {
  mode: "conversation" | "settings" | "toolbar";
  page: string;
  history: HistoryButtonsProps;
  controlsShown: boolean;
  controls(floating: boolean): ReactNode;
  toolbar: Omit<ToolbarProps, "page" | "windowControls">;
}

export function MainHeader({ mode, page, history, controlsShown, controls, toolbar }: MainHeaderProps) {
  if (mode === "conversation") return controls(true);
  if (mode === "settings")
    return (
      <>
        <PageHeader title={headerTitle(page)} history={history} trailing={<span className={controlsShown ? "w-28" : ""} />} />
        {controls(true)}
      </>
    );
  return <Toolbar page={page} {...toolbar} windowControls={controls(false)} />;
}
