import { RefreshCw } from "lucide-react";
import { useCallback, useEffect } from "react";
import { Button } from "../../components/ui/button";
import { Segmented } from "../../components/ui/segmented";
import { SettingsGroup, SettingsLinkRow, SettingsRow } from "../../components/ui/settings-group";
import { Switch } from "../../components/ui/switch";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Theme } from "../../preferences/preferences";
import { Toast } from "../../toast/Toast";
import { useAutostart } from "../stores/autostart";
import { useDesktopStatus } from "../stores/desktop";
import { useNotice } from "../stores/notice";
import { LANGUAGE_PAGE } from "../stores/navigation";
import { useNotificationSwitch } from "../stores/notifications";
import { requestUpdateCheck } from "../stores/updateCheck";
import { languageLabel } from "./LanguagePage";
import { MaintenanceActions } from "./MaintenanceActions";

// The tools group: the pages the settings page leads to.
const TOOLS = [
  { label: "实时连接", page: "连接" },
  { label: "设备管理", page: "设备管理" },
  { label: "内置代理", page: "内置代理" },
  { label: "高级配置", page: "高级配置" },
  { label: "核心日志", page: "活动" },
] as const;

// The page "设置": preferences, appearance and language, the tool pages, cache cleaning and the
// client's version with the update check.
export function SettingsPage({ onOpen }: { onOpen: (page: string) => void }) {
  const { t, preferences, setPreference } = usePreferences();
  const { status, reload, shell } = useDesktopStatus();
  const autostart = useAutostart();
  const notifications = useNotificationSwitch();
  const { notice, show } = useNotice();

  useEffect(() => {
    if (autostart.error) show("error", autostart.error.text);
  }, [autostart.error, show]);
  useEffect(() => {
    if (notifications.error) show("error", notifications.error.text);
  }, [notifications.error, show]);

  const refreshVersion = useCallback(async () => {
    try {
      await reload();
      show("success", "已刷新");
    } catch (failure) {
      show("error", String(failure));
    }
  }, [reload, show]);

  const themes: { value: Theme; label: string }[] = [
    { value: "system", label: t("跟随系统") },
    { value: "light", label: t("白天") },
    { value: "dark", label: t("暗黑") },
  ];

  return (
    <div>
      <div className="mx-auto flex max-w-2xl flex-col gap-5">
        <SettingsGroup title={t("偏好设置")}>
          <SettingsRow title={t("开机自启")}>
            <Switch
              aria-label={t("开机自启")}
              checked={autostart.enabled === true}
              disabled={autostart.enabled === null || autostart.busy}
              onCheckedChange={() => void autostart.toggle()}
              data-testid="autostart"
            />
          </SettingsRow>
          <SettingsRow title={t("消息通知")}>
            <Switch
              aria-label={t("消息通知")}
              checked={notifications.enabled}
              disabled={!shell || notifications.busy}
              onCheckedChange={() => void notifications.toggle()}
              data-testid="notifications"
            />
          </SettingsRow>
        </SettingsGroup>
        <SettingsGroup title={t("显示与外观")}>
          <SettingsRow title={t("主题模式")}>
            <Segmented
              label={t("主题模式")}
              value={preferences.theme}
              segments={themes}
              onChange={(theme) => setPreference("theme", theme)}
            />
          </SettingsRow>
          <SettingsLinkRow
            title={t("应用语言")}
            value={t(languageLabel(preferences.language))}
            onClick={() => onOpen(LANGUAGE_PAGE)}
            data-page={LANGUAGE_PAGE}
          />
        </SettingsGroup>
        <SettingsGroup title={t("工具")}>
          {TOOLS.map((tool) => (
            <SettingsLinkRow key={tool.page} title={t(tool.label)} onClick={() => onOpen(tool.page)} data-page={tool.page} />
          ))}
        </SettingsGroup>
        <SettingsGroup title={t("缓存清理")}>
          <MaintenanceActions embedded />
        </SettingsGroup>
        <SettingsGroup title={t("关于")}>
          <SettingsRow title={t("当前版本")}>
            <span className="text-sm tabular-nums text-muted-foreground" data-testid="version">
              {status?.version ?? "—"}
            </span>
            <Button variant="ghost" size="icon" aria-label={t("刷新版本")} disabled={!shell} onClick={() => void refreshVersion()}>
              <RefreshCw size={16} aria-hidden="true" />
            </Button>
          </SettingsRow>
          <SettingsLinkRow title={t("检查更新")} onClick={requestUpdateCheck} data-action="check-update" />
        </SettingsGroup>
      </div>
      {notice && (
        <Toast key={notice.id} kind={notice.kind}>
          {t(notice.text)}
        </Toast>
      )}
    </div>
  );
}
