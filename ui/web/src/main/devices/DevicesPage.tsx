import { clsx } from "clsx";
import { Apple, Bot, Monitor, Smartphone, Terminal, Tv, type LucideIcon } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { CountryFlag } from "../home/CountryFlag";
import { countryName, countryTag } from "../home/countries";
import { platformOf, signInTime, THIS_DEVICE, UNKNOWN_DEVICE, type Device, type PlatformPicture } from "../model/devices";
import { useDevices } from "../stores/devices";

const PICTURES: Record<PlatformPicture, LucideIcon> = {
  macos: Apple,
  windows: Monitor,
  ios: Smartphone,
  android: Bot,
  linux: Terminal,
  tv: Tv,
};

// The devices the account is signed in on; any of them can be signed out.
export function DevicesPage() {
  const { t } = usePreferences();
  const store = useDevices();

  return (
    <div className="devices-page mx-auto mt-4 flex w-full max-w-3xl flex-col gap-4" data-testid="devices-page">
      {store.error && (
        <Toast key={store.error.seq} kind="error">
          {t(store.error.text)}
        </Toast>
      )}
      <div className="devices-toolbar flex items-center justify-between gap-2">
        <h2 className="text-sm font-semibold">{t("登录设备")}</h2>
        {store.hasNext && (
          <Button size="sm" onClick={store.next} disabled={store.busy}>
            {t("下一页")}
          </Button>
        )}
      </div>
      <Card>
        <ul className="devices-list flex flex-col divide-y divide-border">
          {store.devices.map((device) => (
            <DeviceRow key={device.id} device={device} busy={store.busy} onRevoke={() => store.askRevoke(device)} />
          ))}
          {store.devices.length === 0 && !store.error && !store.busy && (
            <li className="px-5 py-6 text-center text-sm text-muted-foreground">{t("暂无设备")}</li>
          )}
        </ul>
      </Card>
      <Dialog open={store.confirming !== null} onOpenChange={(next) => !next && store.cancelRevoke()} title={t("撤销登录")} description={t("撤销此设备的登录？该设备需要重新登录。")}>
        <DialogFooter>
          <Button onClick={store.cancelRevoke}>{t("取消")}</Button>
          <Button variant="primary" onClick={() => void store.revoke()} data-testid="confirm-revoke">
            {t("撤销登录")}
          </Button>
        </DialogFooter>
      </Dialog>
    </div>
  );
}

function DeviceRow({ device, busy, onRevoke }: { device: Device; busy: boolean; onRevoke: () => void }) {
  const { t, locale } = usePreferences();
  const platform = platformOf(device.platform);
  const Picture = platform ? PICTURES[platform.picture] : null;
  const state = device.online === null ? "状态未知" : device.online ? "在线" : "离线";
  return (
    <li
      className={clsx("device-compact-row flex flex-wrap items-center gap-3 px-4 py-3", device.current && "is-current")}
      data-device-id={device.id}
      aria-current={device.current ? "true" : undefined}
    >
      <span className="flex size-[38px] shrink-0 items-center justify-center rounded-lg bg-muted text-foreground">
        {Picture && platform && (
          <span role="img" aria-label={platform.label} title={platform.label} className="device-platform" data-platform={platform.picture}>
            <Picture size={22} aria-hidden="true" />
          </span>
        )}
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate text-sm font-medium">{device.name || t(UNKNOWN_DEVICE)}</span>
          {device.current && (
            <span className="device-current shrink-0 rounded-full bg-accent/15 px-1.5 py-0.5 text-[11px] font-medium text-accent">{t(THIS_DEVICE)}</span>
          )}
          <span
            className={clsx(
              "device-state shrink-0 rounded-full px-1.5 py-0.5 text-[11px]",
              device.online === true ? "is-online bg-success/15 text-success" : "bg-muted text-muted-foreground",
            )}
          >
            {t(state)}
          </span>
        </div>
        <div className="flex flex-wrap items-center gap-x-3 gap-y-0.5 text-xs text-muted-foreground">
          <span>
            <span className="me-1">{t("登录时间：")}</span>
            {signInTime(device.loginAt, locale)}
          </span>
          <span className="flex items-center gap-1">
            <CountryFlag value={device.country} className="h-3 w-4" />
            {t(countryName(device.country, countryTag(locale)))}
          </span>
        </div>
      </div>
      <Button size="sm" onClick={onRevoke} disabled={busy}>
        {t("撤销登录")}
      </Button>
    </li>
  );
}
