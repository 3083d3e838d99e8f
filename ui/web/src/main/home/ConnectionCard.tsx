import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import { runtimeTun, type Client } from "../stores/connection";
import { modeAllowed, visibleModes, type ConnectionMode } from "../stores/policy";
import { ConnectionModeTabs, MODE_LABELS } from "./ConnectionModeTabs";
import { PowerButton } from "./PowerButton";

function storedView(): ConnectionMode {
  return readItem("local", STORAGE_KEYS.connectionView) === "tun" ? "tun" : "systemProxy";
}

export function shownMode(stored: ConnectionMode, modes: readonly ConnectionMode[]): ConnectionMode {
  if (modes.includes(stored)) return stored;
  if (modes.includes("systemProxy")) return "systemProxy";
  if (modes.includes("tun")) return "tun";
  return stored;
}

// What the power button of a mode may do, and why not.
export function powerState(client: Client, mode: ConnectionMode, refreshingRoutes: boolean) {
  const unconfirmed = client.networkHealth === "unknown";
  const running = !unconfirmed && client.runtime.running;
  const systemProxyActive = running && client.proxy.active;
  const tunActive = running && runtimeTun(client.runtime);
  const guard = client.proxy.guardEnabled === true;
  const modeOn = mode === "systemProxy" ? systemProxyActive : tunActive;
  const switchedOn = modeOn || (mode === "systemProxy" && guard);
  const request = client.modeRequest?.mode === mode ? client.modeRequest : null;
  const displayed = request ? request.target : modeOn;
  const allowed = modeAllowed(client.policy, mode);
  let tooltip = "";
  if (unconfirmed) tooltip = "连接状态待确认";
  else if (refreshingRoutes) tooltip = "正在刷新线路…";
  else if (client.busy) tooltip = "正在处理连接，请稍候…";
  else if (!client.ready) tooltip = "正在加载连接配置…";
  else if (!client.selectedNode) tooltip = "请选择可用线路";
  else if (!allowed) tooltip = "当前连接方式不可用";
  const disabled =
    unconfirmed || refreshingRoutes || client.busy || (!switchedOn && (!client.ready || !client.selectedNode || !allowed));
  const status = unconfirmed ? "连接状态待确认" : displayed ? "闪电加速中" : "未连接";
  const stopping = request !== null || switchedOn;
  return { unconfirmed, systemProxyActive, tunActive, guard, displayed, disabled, tooltip, status, stopping };
}

// The home page's card: the mode tabs and the large power button of the shown mode.
export function ConnectionCard({ client, refreshingRoutes }: { client: Client; refreshingRoutes: boolean }) {
  const { t, preferences } = usePreferences();
  const [stored, setStored] = useState<ConnectionMode>(storedView);
  const running = client.networkHealth !== "unknown" && client.runtime.running;
  const modes = visibleModes(client.policy, {
    systemProxyActive: running && client.proxy.active,
    guardEnabled: client.proxy.guardEnabled === true,
    tunActive: running && runtimeTun(client.runtime),
  });
  const mode = shownMode(stored, modes);
  useEffect(() => {
    if (mode !== stored) {
      writeItem("local", STORAGE_KEYS.connectionView, mode);
      setStored(mode);
    }
  }, [mode, stored]);
  const select = (next: ConnectionMode) => {
    writeItem("local", STORAGE_KEYS.connectionView, next);
    setStored(next);
  };

  const power = powerState(client, mode, refreshingRoutes);
  const colon = preferences.language === "zh-CN" ? "：" : ": ";
  const label = `${t(MODE_LABELS[mode])}${colon}${t(power.stopping ? "停止连接" : "启动连接")}`;

  return (
    <section className="connection-card flex flex-col items-center gap-5 rounded-3xl border border-border bg-surface px-5 py-6 shadow-sm" data-testid="connection-card" data-mode={mode}>
      <ConnectionModeTabs
        modes={modes}
        selectedMode={mode}
        onSelectMode={select}
        systemProxyActive={power.systemProxyActive}
        tunActive={power.tunActive}
        systemProxyGuardEnabled={power.guard}
      />
      <PowerButton
        on={power.displayed}
        disabled={power.disabled}
        label={label}
        tooltip={power.tooltip ? t(power.tooltip) : ""}
        onPress={() => void client.toggleModeConnection(mode)}
      />
      <p className="connection-status text-sm font-medium text-muted-foreground" data-testid="connection-status" aria-live="polite">
        {t(power.status)}
      </p>
      {power.unconfirmed && (
        <Button variant="ghost" className="text-danger" disabled={client.busy} onClick={() => void client.action("core_stop")}>
          {t("停止连接并恢复网络")}
        </Button>
      )}
    </section>
  );
}
