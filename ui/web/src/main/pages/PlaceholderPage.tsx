import { Construction } from "lucide-react";
import { usePreferences } from "../../preferences/PreferencesProvider";

// A page whose screen is not built yet: it holds its place in the page stack so navigation
// reaches it.
export function PlaceholderPage({ page }: { page: string }) {
  const { t } = usePreferences();
  return (
    <div className="flex flex-col items-center justify-center gap-3 py-24 text-center text-muted-foreground" data-testid="placeholder-page">
      <Construction size={28} aria-hidden="true" />
      <h2 className="text-base font-semibold text-foreground">{t(page)}</h2>
      <p className="text-sm">{t("此页面即将开放")}</p>
    </div>
  );
}
