import { Languages } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Flag, type FlagCountry } from "../../components/ui/flag";
import {
  DropdownMenu,
  DropdownMenuCheckItem,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Language } from "../../i18n/language";

export const LANGUAGES: { value: Language; label: string; flag: FlagCountry }[] = [
  { value: "zh-CN", label: "简体中文", flag: "CN" },
  { value: "en", label: "English", flag: "US" },
  { value: "ru", label: "Русский", flag: "RU" },
];

// The language switch: in the toolbar away from the home page, and on its own where a screen is
// drawn without the toolbar (the sign-in layout).
export function LanguageMenu() {
  const { t, preferences, setPreference } = usePreferences();
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon" aria-label={t("切换语言")} data-testid="language-menu">
          <Languages size={17} aria-hidden="true" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end">
        <DropdownMenuLabel>{t("切换语言")}</DropdownMenuLabel>
        {LANGUAGES.map((language) => (
          <DropdownMenuCheckItem
            key={language.value}
            checked={preferences.language === language.value}
            onSelect={() => setPreference("language", language.value)}
          >
            <Flag country={language.flag} className="language-flag" />
            {language.label}
          </DropdownMenuCheckItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
