import { Card, CardRow } from "../../../components/ui/card";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import { megabytes } from "../../model/advanced";
import { useMemory } from "../../stores/advancedStore";
import { Hint, Notices, PageColumn } from "./parts";

export function MemoryPage() {
  const { t, locale } = usePreferences();
  const { figures, error } = useMemory();
  const total = figures ? figures.appBytes + (figures.coreRunning ? figures.coreBytes : 0) : null;
  return (
    <PageColumn>
      <Card title={t("内存")}>
        <div className="mt-2 divide-y divide-border" data-testid="memory">
          <CardRow label={t("客户端主进程")}>
            <span className="tabular-nums text-foreground" data-testid="memory-app">
              {megabytes(figures?.appBytes, locale)}
            </span>
          </CardRow>
          <CardRow label={t("代理内核")}>
            <span className="tabular-nums text-foreground" data-testid="memory-core">
              {figures && !figures.coreRunning ? t("未运行") : megabytes(figures?.coreBytes, locale)}
            </span>
          </CardRow>
          <CardRow label={t("合计")}>
            <span className="tabular-nums font-medium text-foreground" data-testid="memory-total">
              {megabytes(total, locale)}
            </span>
          </CardRow>
        </div>
      </Card>
      <Hint>{t("每 2.5 秒刷新常驻内存（RSS），不含系统 WebView 的独立进程。")}</Hint>
      <Notices error={error} />
    </PageColumn>
  );
}
