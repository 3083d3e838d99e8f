// The toasts at the top of the content area: the refresh's failure, the network protection's
// news, the client's and the kernel log's errors (on the pages they concern), and the route mode's
// news, which lives here rather than in its menu, which the toolbar takes away and brings back
// with every settings page.
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { NetworkProtectionToasts } from "../shell/NetworkProtectionToasts";
import type { Client } from "../stores/connection";
import type { KernelLog } from "../stores/kernelLog";
import { HOME, LOGS } from "../stores/navigation";
import type { useRouteMode } from "../stores/routeMode";

export function PageToasts(props: { page: string; refreshError: string; client: Client; kernelLog: KernelLog; routeMode: ReturnType<typeof useRouteMode> }) {
  const { t } = usePreferences();
  const { page, client, kernelLog, routeMode } = props;
  return (
    <>
      {props.refreshError && <Toast kind="error">{t(props.refreshError)}</Toast>}
      <NetworkProtectionToasts client={client} />
      {client.error && (page === HOME || page === LOGS) && <Toast kind="error" key={client.errorTold}>{t(client.error)}</Toast>}
      {kernelLog.error && page === LOGS && <Toast kind="error">{t(kernelLog.error)}</Toast>}
      {client.message && <Toast kind="success">{t(client.message)}</Toast>}
      {routeMode.error && <Toast kind="error">{t(routeMode.error)}</Toast>}
      {routeMode.message && <Toast kind="success">{t(routeMode.message)}</Toast>}
    </>
  );
}
