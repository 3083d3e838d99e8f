import { useEffect, useState } from "react";
import { Button } from "../../../components/ui/button";
import { Card, CardRow } from "../../../components/ui/card";
import { ChoiceList } from "../../../components/ui/choice-list";
import { Input } from "../../../components/ui/input";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import { Toast } from "../../../toast/Toast";
import {
  IPV6_DESCRIPTIONS,
  IPV6_LABELS,
  IPV6_MODES,
  MAX_MTU,
  MIN_MTU,
  STACK_DESCRIPTIONS,
  stackLabel,
  STACKS,
  ipv6DeviceStatus,
  ipv6DeviceText,
  ipv6Status,
  type Ipv6Mode,
  type Stack,
} from "../../model/advanced";
import { useIpv6Check, useTunCheck, useTunServiceHint, type AdvancedSettingsStore } from "../../stores/advancedStore";
import { Field, Hint, PageColumn, SaveButton, StatusText } from "./parts";

export function StackPage({ store, nodeId }: { store: AdvancedSettingsStore; nodeId: string | null }) {
  const { t } = usePreferences();
  const settings = store.edited!;
  const hint = useTunServiceHint();
  const tun = useTunCheck();
  return (
    <PageColumn>
      <Card title={t("TUN 协议栈")}>
        <ChoiceList<Stack>
          className="mt-2"
          label={t("TUN 协议栈")}
          value={settings.stack}
          disabled={store.saving}
          onChange={(stack) => store.update({ stack })}
          choices={STACKS.map((stack) => ({ value: stack, label: stackLabel(stack, t), description: t(STACK_DESCRIPTIONS[stack]) }))}
        />
      </Card>
      <Hint>
        {t("仅影响 TUN 模式。")}
        <span className="ml-1">{t(hint)}</span>
      </Hint>
      <div className="flex flex-wrap items-center justify-between gap-3">
        <Button disabled={store.saving || !nodeId || tun.checking} onClick={() => nodeId && void tun.check(nodeId)}>
          {t("校验已保存的 TUN 配置")}
        </Button>
        <SaveButton saving={store.saving} onSave={() => void store.save()} />
      </div>
      {tun.result && (
        <Toast key={`r${tun.result.id}`} kind="success">
          {t(tun.result.text)}
        </Toast>
      )}
      {tun.failure && (
        <Toast key={`f${tun.failure.id}`} kind="error">
          {t(tun.failure.text)}
        </Toast>
      )}
    </PageColumn>
  );
}

export function MtuPage({ store }: { store: AdvancedSettingsStore }) {
  const { t } = usePreferences();
  const settings = store.edited!;
  // The field keeps what is typed; the settings hold the number it reads as (0 when it is none,
  // which the backend refuses with its range text).
  const [text, setText] = useState(String(settings.mtu));
  useEffect(() => {
    setText((was) => (Number(was) === settings.mtu ? was : String(settings.mtu)));
  }, [settings.mtu]);
  return (
    <PageColumn>
      <Card>
        <div className="p-5">
          <Field label={t("虚拟网卡 MTU")} hint={<Hint className="px-0">{t("1280–9000，默认 9000；仅影响 TUN 模式。")}</Hint>}>
            <Input
              type="number"
              inputMode="numeric"
              min={MIN_MTU}
              max={MAX_MTU}
              step={1}
              value={text}
              data-testid="mtu-input"
              disabled={store.saving}
              onChange={(event) => {
                setText(event.target.value);
                const value = Number(event.target.value);
                store.update({ mtu: event.target.value.trim() === "" || !Number.isFinite(value) ? 0 : Math.trunc(value) });
              }}
            />
          </Field>
        </div>
      </Card>
      <SaveButton saving={store.saving} onSave={() => void store.save()} />
    </PageColumn>
  );
}

export function Ipv6Page({ store }: { store: AdvancedSettingsStore }) {
  const { t } = usePreferences();
  const settings = store.edited!;
  const check = useIpv6Check(settings.ipv6);
  const { running, device, report } = check;
  const rows: { label: string; status: ReturnType<typeof ipv6Status>; full: string | null }[] = [
    { label: "设备支持", status: ipv6DeviceStatus(device, running), full: ipv6DeviceText(device) },
    { label: "本地直连", status: ipv6Status(report?.local ?? null, running), full: report?.local ?? null },
    { label: "代理线路", status: ipv6Status(report?.line ?? null, running), full: report?.line ?? null },
    { label: "连接状态", status: ipv6Status(report?.applied ?? null, running), full: report?.applied ?? null },
  ];
  const button = running ? "检测中…" : report ? "重新检测" : "开始检测";
  return (
    <PageColumn>
      <Card title={t("IPv6")}>
        <ChoiceList<Ipv6Mode>
          className="mt-2"
          label={t("IPv6")}
          value={settings.ipv6}
          disabled={store.saving}
          onChange={(ipv6) => {
            if (store.saving || ipv6 === settings.ipv6) return;
            void store.save({ ...settings, ipv6 });
          }}
          choices={IPV6_MODES.map((mode) => ({ value: mode, label: t(IPV6_LABELS[mode]), description: t(IPV6_DESCRIPTIONS[mode]) }))}
        />
      </Card>
      <Card
        title={t("IPv6 检测")}
        action={
          <Button size="sm" disabled={running} onClick={() => void check.run()} data-testid="ipv6-check">
            {t(button)}
          </Button>
        }
      >
        <div className="mt-2 divide-y divide-border" data-testid="ipv6-report">
          {rows.map((row) => (
            <CardRow key={row.label} label={t(row.label)}>
              <StatusText tone={row.status.tone} title={row.full ? t(row.full) : undefined}>
                {t(row.status.text)}
              </StatusText>
            </CardRow>
          ))}
        </div>
      </Card>
    </PageColumn>
  );
}
