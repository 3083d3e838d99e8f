// The conversation's head: who answers (picture, presence, name, description, service hours) and
// the button that ends the conversation.
import { clsx } from "clsx";
import { Headset } from "lucide-react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { StaffCard } from "./model";

// The staff's picture, or a headset where the operator gives none.
export function StaffAvatar({ staff, small = false }: { staff: StaffCard; small?: boolean }) {
  const { t } = usePreferences();
  if (staff.avatar) return <img src={staff.avatar} alt={t("客服头像")} className={clsx(small ? "size-7" : "size-10", "rounded-full object-cover")} />;
  return (
    <span
      role="img"
      aria-label={t("客服头像")}
      className={clsx(small ? "size-7 shrink-0" : "size-10", "flex items-center justify-center rounded-full bg-accent/15 text-accent")}
    >
      <Headset className={small ? "size-4" : "size-5"} />
    </span>
  );
}

export function SupportHeader({ staff, locked, onEnd }: { staff: StaffCard; locked: boolean; onEnd(): void }) {
  const { t } = usePreferences();
  const hoursTitle = t("马来西亚时间（UTC+8）");
  return (
    <header className="flex items-center gap-3 border-b border-border pb-3" data-testid="support-header">
      <StaffAvatar staff={staff} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className={clsx("size-2 rounded-full", staff.offline ? "bg-muted-foreground" : "bg-success")} role="img" aria-label={t(staff.offline ? "客服离线" : "客服在线")} />
          <span className="truncate text-sm font-semibold">{t(staff.name)}</span>
        </div>
        <p className="truncate text-xs text-muted-foreground">{t(staff.description)}</p>
        <p className="text-xs text-muted-foreground">
          {t("服务时间")} <span data-tooltip={hoursTitle} title={hoursTitle}>{staff.hours}</span>
        </p>
      </div>
      <Button size="sm" disabled={locked} onClick={onEnd} data-testid="support-end">
        {t("结束对话")}
      </Button>
    </header>
  );
}
