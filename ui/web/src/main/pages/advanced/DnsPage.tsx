import { Pencil } from "lucide-react";
import { useState } from "react";
import { Button } from "../../../components/ui/button";
import { Card } from "../../../components/ui/card";
import { ChoiceList, type Choice } from "../../../components/ui/choice-list";
import { Dialog } from "../../../components/ui/dialog";
import { Input } from "../../../components/ui/input";
import { usePreferences } from "../../../preferences/PreferencesProvider";
import { DNS_PRESETS, customDnsText, dnsChoiceOf, type AdvancedSettings } from "../../model/advanced";
import type { AdvancedSettingsStore, PolicyState } from "../../stores/advancedStore";
import { Field, Hint, PageColumn } from "./parts";

const DOH_PLACEHOLDER = "https://dns.example.com/dns-query";

export function DnsPage({ store, policy }: { store: AdvancedSettingsStore; policy: PolicyState }) {
  const { t } = usePreferences();
  const [dialogOpen, setDialogOpen] = useState(false);
  if (!policy.known) return <Hint>{t("正在获取服务端 DNS 配置…")}</Hint>;
  const settings = store.edited!;
  const managed = Boolean(policy.policy?.doh_url);

  if (managed) {
    return (
      <PageColumn>
        <Card title={t("DNS 服务商")}>
          <ChoiceList
            className="mt-2"
            label={t("DNS 服务商")}
            value="auto"
            onChange={() => undefined}
            choices={[
              {
                value: "auto",
                label: t("自动（推荐）"),
                description: t("使用服务端下发的 DoH"),
                trailing: <span className="shrink-0 text-xs text-muted-foreground">{t("由服务端管理")}</span>,
              },
            ]}
          />
        </Card>
        <Hint>{t("自动使用服务端配置。")}</Hint>
      </PageColumn>
    );
  }

  const selected = dnsChoiceOf(settings);
  const customServers = settings.dnsMode === "custom" ? settings.dnsServers : [];
  const customDescription =
    selected !== "custom" ? t("输入 IP 或 HTTPS DoH 地址") : customServers.length > 0 ? customServers.join(" · ") : t("输入 DNS 地址");
  const choices: Choice<string>[] = [
    { value: "auto", label: t("自动（推荐）"), description: t("优先使用服务端 DNS，未下发时使用默认加密 DNS") },
    ...DNS_PRESETS.map((preset) => ({ value: preset.id, label: t(preset.name), description: preset.url })),
    {
      value: "custom",
      label: t("自定义 DNS"),
      description: customDescription,
      trailing: <Pencil size={14} aria-hidden="true" className="shrink-0 text-muted-foreground" />,
    },
  ];

  const choose = (choice: string) => {
    if (choice === "custom") {
      setDialogOpen(true);
      return;
    }
    if (choice === selected) return;
    if (choice === "auto") {
      store.chooseDns({ ...settings, dnsMode: "auto", dnsServers: [] }, "自动 DNS");
      return;
    }
    const preset = DNS_PRESETS.find((candidate) => candidate.id === choice);
    if (preset) store.chooseDns({ ...settings, dnsMode: "custom", dnsServers: [preset.url] }, preset.name);
  };

  return (
    <PageColumn>
      <Card title={t("DNS 服务商")}>
        <ChoiceList
          className="mt-2"
          label={t("DNS 服务商")}
          value={selected}
          onChange={choose}
          onChooseAgain={(choice) => choice === "custom" && setDialogOpen(true)}
          choices={choices}
        />
      </Card>
      {settings.dnsMode === "system" && <Hint>{t("当前已保存系统 DNS，可选择自动或其他服务商替换。")}</Hint>}
      {dialogOpen && (
        <CustomDnsDialog
          initial={customServers.join(" ")}
          onClose={() => setDialogOpen(false)}
          onSave={(server) => store.save({ ...settings, dnsMode: "custom", dnsServers: [server] } satisfies AdvancedSettings)}
        />
      )}
    </PageColumn>
  );
}

function CustomDnsDialog({ initial, onClose, onSave }: { initial: string; onClose: () => void; onSave: (server: string) => Promise<boolean> }) {
  const { t } = usePreferences();
  const [text, setText] = useState(initial);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const submit = async () => {
    const checked = customDnsText(text);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    setSaving(true);
    setError("");
    try {
      if (await onSave(checked.server)) onClose();
      else setError("保存失败，请检查 DNS 地址后重试");
    } catch {
      setError("保存失败，请重试");
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} locked={saving} title={t("自定义 DNS")} description={t("支持 IP 地址或 HTTPS DoH，保存后自动应用。")}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <Field label={t("DNS 地址")}>
          <Input value={text} placeholder={DOH_PLACEHOLDER} onChange={(event) => setText(event.target.value)} disabled={saving} autoFocus data-testid="dns-custom-input" />
        </Field>
        {error && (
          <p className="text-sm text-danger" role="alert" data-testid="dns-custom-error">
            {t(error)}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button disabled={saving} onClick={onClose}>
            {t(saving ? "保存中…" : "取消")}
          </Button>
          <Button type="submit" variant="primary" disabled={saving}>
            {t(saving ? "保存中…" : "保存")}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
