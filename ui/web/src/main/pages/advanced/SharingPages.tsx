import { Copy, Trash2 } from "lucide-react";
import { useState } from "react";
import { Button } from "../../../components/ui/button";
import { Card, CardRow } from "../../../components/ui/card";
import { Input } from "../../../components/ui/input";
import { Select } from "../../../components/ui/select";
import { Switch } from "../../../components/ui/switch";
import { formatCount } from "../../../i18n/format";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import {
  INITIAL_TUNNEL_FORM,
  MAX_LAN_PASSWORD,
  MAX_LAN_USERNAME,
  MAX_TUNNELS,
  TUNNEL_ACTION_LABELS,
  TUNNEL_NETWORK_LABELS,
  addTunnel,
  canAddTunnel,
  lanAddress,
  lanCopyText,
  tunnelLine,
  type Tunnel,
  type TunnelAction,
  type TunnelNetwork,
} from "../../model/advanced";
import { useLanInfo, type AdvancedSettingsStore } from "../../stores/advancedStore";
import { Field, Hint, PageColumn, SaveButton } from "./parts";

export function LanPage({ store }: { store: AdvancedSettingsStore }) {
  const { t, locale } = usePreferences();
  const settings = store.edited!;
  const { info, copy } = useLanInfo();
  const known = Boolean(info?.address && info.port);
  const copyInfo = async () => {
    if (!info || !known) return;
    store.setInfo((await copy(t(lanCopyText(info)))) ? "已复制连接信息" : "复制失败，请手动复制地址");
  };
  return (
    <PageColumn>
      <Card>
        <div className="flex items-center justify-between gap-4 px-5 py-4">
          <label htmlFor="allow-lan" className="text-sm text-foreground">
            {t("允许局域网设备连接")}
          </label>
          <Switch id="allow-lan" checked={settings.allowLan} disabled={store.saving} onCheckedChange={(allowLan) => store.update({ allowLan })} />
        </div>
        {settings.allowLan && (
          <div className="grid grid-cols-1 gap-3 border-t border-border px-5 py-4 sm:grid-cols-2">
            <Field label={t("用户名")}>
              <Input value={settings.lanUsername} maxLength={MAX_LAN_USERNAME} autoComplete="off" disabled={store.saving} onChange={(event) => store.update({ lanUsername: event.target.value })} />
            </Field>
            <Field label={t("密码")}>
              {/* Starts empty: the stored password never comes back; left empty, it is kept. */}
              <Input
                type="password"
                value={settings.lanPassword}
                minLength={settings.lanPassword === "" ? undefined : 8}
                maxLength={MAX_LAN_PASSWORD}
                placeholder={t("至少 8 位")}
                autoComplete="new-password"
                disabled={store.saving}
                onChange={(event) => store.update({ lanPassword: event.target.value })}
              />
            </Field>
          </div>
        )}
      </Card>
      <SaveButton saving={store.saving} onSave={() => void store.save()} />

      <Card
        title={t("连接信息")}
        action={
          <Button size="sm" disabled={!known} onClick={() => void copyInfo()}>
            <Copy size={14} aria-hidden="true" />
            {t("复制连接信息")}
          </Button>
        }
      >
        <div className="mt-2 divide-y divide-border" data-testid="lan-info">
          <CardRow label={t("协议")}>HTTP + SOCKS5</CardRow>
          <CardRow label={t("端口")}>
            <span data-testid="lan-port">{info?.port ? String(info.port) : "—"}</span>
          </CardRow>
          <CardRow label={t("认证")}>{t("用户名和密码")}</CardRow>
          <CardRow label={t("局域网地址")}>
            <span className="break-all font-mono text-foreground" data-testid="lan-address">
              {t(lanAddress(info))}
            </span>
          </CardRow>
          <CardRow label={t("状态")}>{t(info?.running ? "客户端已连接" : "连接后可用")}</CardRow>
        </div>
      </Card>

      <Card title={t("已连接设备")}>
        <div className="mt-2 divide-y divide-border" data-testid="lan-devices">
          {info && info.devices.length > 0 ? (
            info.devices.map((device) => (
              <CardRow key={device.ip} label={<span className="font-mono">{device.ip}</span>}>
                {formatCount(device.connections, locale, "connections")}
              </CardRow>
            ))
          ) : (
            <p className="px-5 py-4 text-sm text-muted-foreground">{t("暂无其他设备连接")}</p>
          )}
        </div>
      </Card>
    </PageColumn>
  );
}

export function TunnelsPage({ store }: { store: AdvancedSettingsStore }) {
  const { t } = usePreferences();
  const settings = store.edited!;
  const [form, setForm] = useState<Tunnel>(INITIAL_TUNNEL_FORM);
  const edit = (patch: Partial<Tunnel>) => setForm((was) => ({ ...was, ...patch }));
  const portValue = (text: string) => (text.trim() === "" ? 0 : Math.trunc(Number(text)) || 0);
  const add = () => {
    const next = addTunnel(settings.tunnels, form);
    if (!next) return;
    store.update({ tunnels: next.tunnels });
    setForm(next.form);
  };
  return (
    <PageColumn>
      <Hint>{t("将本机端口转发到指定目标，TCP / UDP 均可。隧道仅监听本机 127.0.0.1。")}</Hint>
      <Card>
        <div className="grid grid-cols-2 gap-3 p-5 lg:grid-cols-3">
          <Field label={t("协议")}>
            <Select<TunnelNetwork>
              label={t("协议")}
              value={form.network}
              onChange={(network) => edit({ network })}
              options={(["tcp", "udp", "both"] as const).map((value) => ({ value, label: TUNNEL_NETWORK_LABELS[value] }))}
              testId="tunnel-network"
            />
          </Field>
          <Field label={t("本地端口")}>
            <Input type="number" min={1024} max={65535} value={form.port || ""} onChange={(event) => edit({ port: portValue(event.target.value) })} data-testid="tunnel-port" />
          </Field>
          <Field label={t("目标地址")}>
            <Input value={form.target} placeholder="example.com" onChange={(event) => edit({ target: event.target.value })} data-testid="tunnel-target" />
          </Field>
          <Field label={t("目标端口")}>
            <Input type="number" min={1} max={65535} value={form.targetPort || ""} onChange={(event) => edit({ targetPort: portValue(event.target.value) })} data-testid="tunnel-target-port" />
          </Field>
          <Field label={t("策略")}>
            <Select<TunnelAction>
              label={t("策略")}
              value={form.action}
              onChange={(action) => edit({ action })}
              options={(["proxy", "direct"] as const).map((value) => ({ value, label: t(TUNNEL_ACTION_LABELS[value]) }))}
            />
          </Field>
          <div className="flex items-end">
            <Button className="w-full" disabled={store.saving || !canAddTunnel(settings.tunnels, form)} onClick={add} data-testid="tunnel-add">
              {t("添加隧道")}
            </Button>
          </div>
        </div>
      </Card>
      <Card title={`${settings.tunnels.length} / ${MAX_TUNNELS}`}>
        <ul className="mt-2 divide-y divide-border" data-testid="tunnel-list">
          {settings.tunnels.map((tunnel, index) => (
            <li key={`${index}-${tunnel.port}`} className="flex items-center gap-3 px-5 py-3" data-testid="tunnel-row">
              <span className="min-w-0 flex-1">
                <span className="block break-all font-mono text-sm text-foreground">{tunnelLine(tunnel)}</span>
                <span className="block text-xs text-muted-foreground">{`${tunnel.network.toUpperCase()} · ${t(TUNNEL_ACTION_LABELS[tunnel.action])}`}</span>
              </span>
              <Button
                variant="ghost"
                size="icon"
                className="size-8"
                aria-label={t(`删除隧道 ${index + 1}`)}
                disabled={store.saving}
                onClick={() => store.update({ tunnels: settings.tunnels.filter((_, at) => at !== index) })}
              >
                <Trash2 size={15} aria-hidden="true" />
              </Button>
            </li>
          ))}
        </ul>
      </Card>
      <SaveButton saving={store.saving} onSave={() => void store.save()} />
    </PageColumn>
  );
}
