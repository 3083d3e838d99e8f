import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import type { Client } from "../stores/connection";
import { rereadServiceStatus } from "../stores/serviceStatus";

async function stopProtection(client: Client): Promise<void> {
  await client.action("core_stop");
  // The protection is the service's to report; its status is not part of the connection poll.
  await rereadServiceStatus();
}

// The network's own state that needs the user: a TUN switch that left the network protected with
// no kernel running, and a system proxy that is still to be put back. Both stay until the state
// is over, whichever page is shown.
export function NetworkProtectionToasts({ client }: { client: Client }) {
  const { t } = usePreferences();
  const running = client.runtime.running;
  const protecting = client.tunStatus.status?.switchProtection === true && !running;
  const { proxy } = client;
  const recovering = proxy.recovery && !client.busy && (!running || proxy.conflict);
  // A toast keeps the content it was added with, so a change of the button's state adds it anew.
  return (
    <>
      {protecting && (
        <Toast kind="error" duration={null} key={client.busy ? "protecting-busy" : "protecting"}>
          <span className="flex flex-wrap items-center gap-2" data-testid="tun-protection">
            {t("TUN 切换未完成，网络保护中")}
            <Button className="h-7 px-2 text-xs" disabled={client.busy} onClick={() => void stopProtection(client)}>
              {t("停止保护并恢复网络")}
            </Button>
          </span>
        </Toast>
      )}
      {recovering &&
        (proxy.conflict ? (
          <Toast kind="error" duration={null}>
            <span data-testid="proxy-conflict">{t("代理配置已变化，已自动断开。")}</span>
          </Toast>
        ) : (
          <Toast kind="error" duration={null}>
            <span className="flex flex-wrap items-center gap-2" data-testid="proxy-recovery">
              {t("网络设置待恢复")}
              <Button className="h-7 px-2 text-xs" onClick={() => void client.recoverProxy()}>
                {t("恢复网络设置")}
              </Button>
            </span>
          </Toast>
        ))}
    </>
  );
}
