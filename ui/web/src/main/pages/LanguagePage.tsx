import { Check } from "lucide-react";
import { Flag, type FlagCountry } from "../../components/ui/flag";
import { SettingsGroup } from "../../components/ui/settings-group";
import type { Language } from "../../i18n/language";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Button } from "../../components/ui/button";

export const LANGUAGE_CHOICES: readonly { value: Language; label: string; flag: FlagCountry }[] = [
  { value: "zh-CN", label: "简体中文", flag: "CN" },
  { value: "en", label: "English", flag: "US" },
  { value: "ru", label: "Русский", flag: "RU" },
];

export function languageLabel(language: Language): string {
  return LANGUAGE_CHOICES.find((choice) => choice.value === language)?.label ?? "简体中文";
}

// The page "应用语言": the three languages, the current one checked.
export function LanguagePage() {
  const { t, preferences, setPreference } = usePreferences();
  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-5">
      <SettingsGroup>
        <div role="radiogroup" aria-label={t("应用语言")} className="divide-y divide-border">
          {LANGUAGE_CHOICES.map((choice) => {
            const current = preferences.language === choice.value;
            return (
              <Button variant="plain"
                key={choice.value}
                role="radio"
                aria-checked={current}
                data-language={choice.value}
                className="flex w-full items-center gap-3 px-5 py-3.5 text-left text-sm hover:bg-muted"
                onClick={() => setPreference("language", choice.value)}
              >
                <Flag country={choice.flag} />
                <span className="min-w-0 flex-1 truncate">{t(choice.label)}</span>
                {current && <Check size={16} aria-hidden="true" className="text-accent" />}
              </Button>
            );
          })}
        </div>
      </SettingsGroup>
    </div>
  );
}
