import { clsx } from "clsx";
import { Globe } from "lucide-react";
import { countryTag, findCountry } from "./countries";
import { usePreferences } from "../../preferences/PreferencesProvider";

// The flag of the country a line name or code speaks of; a globe when none is found.
export function CountryFlag({ value, className }: { value: string; className?: string }) {
  const { locale } = usePreferences();
  const country = findCountry(value);
  if (!country) return <Globe className={clsx("country-flag-globe size-5 shrink-0 text-muted-foreground", className)} aria-hidden="true" />;
  const name = country.names?.[countryTag(locale)] || country.name;
  return (
    <img
      className={clsx("country-flag h-[15px] w-5 shrink-0 rounded-[3px] object-cover shadow-[0_0_0_1px_rgb(0_0_0/0.08)]", className)}
      src={`/flags/${country.value}`}
      alt={name}
      title={name}
      draggable={false}
    />
  );
}
