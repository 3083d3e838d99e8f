import { Button } from "../../components/ui/button";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { usePreferences } from "../../preferences/PreferencesProvider";

// What a paid order or a credited recharge ends with.
export function PaidDialog({ open, recharge, onClose, title }: { open: boolean; recharge: boolean; onClose: () => void; title: string }) {
  const { t } = usePreferences();
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()} title={t(title)}>
      <div className="flex flex-col items-center gap-2 text-center" data-testid="paid-dialog">
        <span className="flex size-12 items-center justify-center rounded-full bg-success/15 text-2xl text-success" aria-hidden="true">
          ✓
        </span>
        <p className="text-sm text-muted-foreground">{t(recharge ? "充值已到账，账户余额已更新。" : "套餐已开通，可以开始使用了。")}</p>
      </div>
      <DialogFooter>
        <Button variant="primary" onClick={onClose}>
          {t("完成")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
