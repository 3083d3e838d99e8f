import { Download, X } from "lucide-react";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Checkbox } from "../../components/ui/checkbox";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { Progress } from "../../components/ui/progress";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { requestManualCheck, useUpdates, withoutV, type Updates } from "../stores/updates";
import { BrandLogo } from "./BrandLogo";

const FALLBACK_CURRENT_VERSION = "0.1.0";

function hintOf(updates: Updates): string {
  if (updates.offer?.forceUpdate === true) return "请在客户端内下载并安装更新后继续使用。";
  if (updates.offer?.automatic === false) return "下载完成后，打开安装包即可更新。";
  return "安装包下载后会自动校验签名。";
}

// The offer of a newer client, its download and installation; without an offer, the outcome of
// a manual check. The state is the page's (stores/updates.ts), whichever mount shows it.
export function UpdateDialog({ logo, name }: { logo: string; name: string }) {
  const { t } = usePreferences();
  const updates = useUpdates();
  const { offer, stage, busy } = updates;
  const forced = offer?.forceUpdate === true;
  const closable = offer !== null && !forced && !busy;

  if (!offer) {
    return (
      <Dialog open={updates.status !== ""} onOpenChange={(open) => !open && updates.clearStatus()} title={t("检查更新")}>
        <p className="text-sm" role="status" data-testid="update-status">
          {t(updates.status)}
        </p>
        <DialogFooter>
          {!updates.checking && <Button onClick={requestManualCheck}>{t("重新检查")}</Button>}
          <Button variant="primary" onClick={updates.clearStatus}>
            {t("关闭")}
          </Button>
        </DialogFooter>
      </Dialog>
    );
  }

  const notes = offer.notes?.trim() ?? "";
  const current = withoutV(offer.currentVersion || FALLBACK_CURRENT_VERSION);
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && updates.later()}
      title={t(`发现新版本 v${withoutV(offer.version)}`)}
      locked={!closable}
      outsideCloses={false}
      className="update-dialog"
    >
      {closable && (
        <Button variant="plain" className="absolute top-4 right-4 rounded-md p-1 text-muted-foreground hover:bg-muted" aria-label={t("关闭")} onClick={updates.later}>
          <X className="size-4" aria-hidden="true" />
        </Button>
      )}
      <div className="flex items-center gap-3">
        <BrandLogo
          logo={logo}
          alt={name || t("机场 LOGO")}
          className="size-10 shrink-0 rounded-lg object-contain"
          fallback={
            <span className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-accent text-accent-foreground">
              <Download className="size-5" aria-hidden="true" />
            </span>
          }
        />
        <div className="flex min-w-0 flex-col gap-1 text-sm text-muted-foreground">
          <Badge className="w-fit bg-accent px-1.5">NEW</Badge>
          <span data-testid="update-versions">
            {forced && t("强制更新 · ")}
            {t(`当前版本 v${current}`)}
          </span>
        </div>
      </div>
      {notes && (
        <section className="flex flex-col gap-1">
          <h3 className="text-sm font-semibold">{t("更新内容")}</h3>
          <p className="max-h-40 overflow-y-auto text-sm break-words whitespace-pre-wrap text-muted-foreground">{notes}</p>
        </section>
      )}
      <p className="text-xs text-muted-foreground">{t(hintOf(updates))}</p>
      {stage === "downloading" && (
        <div className="flex flex-col gap-1.5" data-testid="update-progress">
          <div className="flex justify-between text-sm">
            <span>{t("正在下载")}</span>
            <span className="tabular-nums">{Math.round(updates.percent)}%</span>
          </div>
          <Progress value={updates.percent} label={t("更新下载进度")} />
        </div>
      )}
      {stage === "ready" && <p className="text-sm text-success">{t("签名校验通过，安装时会断开连接并重启客户端。")}</p>}
      {stage === "installing" && <p className="text-sm">{t("正在安装，请稍候…")}</p>}
      {updates.error && (
        <p role="alert" className="text-sm text-danger break-words">
          {t(updates.error)}
        </p>
      )}
      {!forced && (
        <Checkbox checked={updates.ignore} disabled={busy} onCheckedChange={updates.setIgnore}>
          {t("不再提醒此版本的更新")}
        </Checkbox>
      )}
      <DialogFooter>
        {forced && !busy && <Button onClick={() => void updates.recheck()}>{t("重新检查")}</Button>}
        {!forced && !busy && <Button onClick={updates.later}>{t("稍后再说")}</Button>}
        {stage === "offer" && (
          <Button variant="primary" onClick={() => void updates.start()}>
            {t(offer.automatic === false ? "前往下载" : "立即更新")}
          </Button>
        )}
        {stage === "downloading" && <Button onClick={() => void updates.cancel()}>{t("取消下载")}</Button>}
        {(stage === "ready" || stage === "installing") && (
          <Button variant="primary" disabled={stage === "installing"} onClick={() => void updates.install()}>
            {t("安装并重启")}
          </Button>
        )}
      </DialogFooter>
    </Dialog>
  );
}
