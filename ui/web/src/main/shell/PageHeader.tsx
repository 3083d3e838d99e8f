import { ChevronLeft, ChevronRight } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { startWindowDrag } from "../stores/desktop";

export interface HistoryButtonsProps {
  canBack: boolean;
  canForward: boolean;
  onBack: () => void;
  onForward: () => void;
}

export function HistoryButtons({ canBack, canForward, onBack, onForward }: HistoryButtonsProps) {
  const { t } = usePreferences();
  return (
    <div className="flex items-center gap-0.5">
      <Button variant="ghost" size="icon" className="size-8" aria-label={t("后退")} disabled={!canBack} onClick={onBack}>
        <ChevronLeft size={18} aria-hidden="true" />
      </Button>
      <Button variant="ghost" size="icon" className="size-8" aria-label={t("前进")} disabled={!canForward} onClick={onForward}>
        <ChevronRight size={18} aria-hidden="true" />
      </Button>
    </div>
  );
}

// The header of a settings-like page: history buttons and the title; a drag region.
export function PageHeader({ title, history, trailing }: { title: string; history: HistoryButtonsProps; trailing?: ReactNode }) {
  const { t } = usePreferences();
  return (
    <header className="flex h-14 shrink-0 items-center gap-2 px-4" onMouseDown={startWindowDrag} data-drag-region>
      <HistoryButtons {...history} />
      <h1 className="min-w-0 flex-1 truncate text-base font-semibold" data-testid="page-title">
        {t(title)}
      </h1>
      {trailing}
    </header>
  );
}
