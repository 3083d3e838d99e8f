import { Component, type ErrorInfo, type ReactNode } from "react";
import { usePreferences } from "../preferences/PreferencesProvider";
import { Button } from "../components/ui/button";

export function RenderFailure() {
  const { t } = usePreferences();
  return (
    <main role="alert" className="render-failure">
      <p>{t("界面加载出现异常")}</p>
      <Button variant="plain" className="render-failure-reload" onClick={() => window.location.reload()}>
        {t("重新加载")}
      </Button>
    </main>
  );
}

interface State {
  failed: boolean;
}

// Once a screen or a module load fails the window shows only the failure view; the way
// out is a reload of the page.
export class RenderGuard extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    console.error("界面渲染失败", error);
  }

  override render(): ReactNode {
    return this.state.failed ? <RenderFailure /> : this.props.children;
  }
}
