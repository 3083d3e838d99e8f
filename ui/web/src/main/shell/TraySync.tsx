import type { Brand } from "../model/accountRules";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import type { Client } from "../stores/connection";
import { useTraySync } from "../stores/traySync";

// The tray's side of the root page: draws nothing but the failure of its last step.
export function TraySync({ brand, client, onPage }: { brand: Brand; client: Client; onPage: (page: string) => void }) {
  const { preferences, t } = usePreferences();
  const error = useTraySync({ client, language: preferences.language, name: brand.name, logo: brand.logo, onPage });
  return error ? (
    <Toast kind="error" duration={null}>
      {t(error)}
    </Toast>
  ) : null;
}
