import { Button } from "../../components/ui/button";
import { SettingsGroup, SettingsRow } from "../../components/ui/settings-group";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { useMaintenanceActions } from "../stores/maintenance";

const CACHE_HINT = "清理网络及页面缓存，保留登录、个人资料、线路与设置";

// The maintenance rows: inside the settings page (`embedded`) or as the page "系统维护".
export function MaintenanceActions({ embedded = false }: { embedded?: boolean }) {
  const { t } = usePreferences();
  const { running, notice, run } = useMaintenanceActions();
  const rows = (
    <>
      <SettingsRow title={t("刷新 DNS 缓存")}>
        <Button disabled={running !== null} onClick={() => void run("dns")} data-action="dns">
          {t(running === "dns" ? "刷新中…" : "刷新")}
        </Button>
      </SettingsRow>
      <SettingsRow title={t("清理应用缓存")} hint={t(CACHE_HINT)}>
        <Button disabled={running !== null} onClick={() => void run("cache")} title={t(CACHE_HINT)} data-action="cache">
          {t(running === "cache" ? "清理中…" : "清理")}
        </Button>
      </SettingsRow>
      {notice && (
        <Toast key={notice.id} kind={notice.kind}>
          {t(notice.text)}
        </Toast>
      )}
    </>
  );
  if (embedded) return rows;
  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-5">
      <SettingsGroup>{rows}</SettingsGroup>
    </div>
  );
}
