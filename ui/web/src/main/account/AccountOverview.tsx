import { CalendarClock, LogOut, PencilLine, Wallet } from "lucide-react";
import { useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { Dialog, DialogFooter } from "../../components/ui/dialog";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { Progress } from "../../components/ui/progress";
import { formatYuan } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { failureText } from "../../bridge/bridge";
import { Toast } from "../../toast/Toast";
import { dispatchPageEvent, PAGE_EVENTS } from "../../bridge/events";
import { RechargeDialog } from "../plans/RechargeDialog";
import type { AccountStore } from "../stores/account";
import { avatarFromFile, type ProfileStore } from "../stores/profile";
import { AccountAvatar } from "../shell/AccountAvatar";
import {
  displayName,
  expiryText,
  gigabytes,
  planBadge,
  planName,
  trafficOf,
  type PlanBadge,
} from "../model/overview";
import { visibleInterval } from "../stores/visibility";

export const NICKNAME_LIMIT = 32;

const BADGE_STYLES: Record<PlanBadge, string> = {
  使用中: "bg-success/15 text-success",
  已到期: "bg-danger/15 text-danger",
  未订阅: "bg-muted text-muted-foreground",
};

// The signed-in account: profile, plan with traffic, balance and expiry.
export function AccountOverview({ account, profile }: { account: AccountStore; profile: ProfileStore }) {
  const { t, locale } = usePreferences();
  const [editing, setEditing] = useState(false);
  const [recharging, setRecharging] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => visibleInterval(() => setNow(Date.now()), 60_000), []);
  const email = typeof account.me?.email === "string" ? account.me.email : "";
  const sub = account.sub;
  const traffic = trafficOf(sub);
  const badge = planBadge(sub, now);
  const balance = typeof account.me?.balance === "number" ? account.me.balance : 0;

  return (
    <div className="mx-auto mt-4 flex w-full max-w-3xl flex-col gap-4" data-testid="account-overview">
      <Card className="flex flex-wrap items-center gap-4 p-5">
        <AccountAvatar email={email} avatar={profile.profile.avatar} className="size-14 text-lg" />
        {/* Wide enough for an e-mail address; in a narrow window the buttons move below. */}
        <div className="min-w-48 flex-1">
          <div className="truncate text-lg font-semibold" data-testid="account-name">
            {displayName(profile.profile, account.me)}
          </div>
          <div className="truncate text-sm text-muted-foreground" data-testid="account-email">
            {email}
          </div>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" onClick={() => setEditing(true)} data-testid="profile-edit">
            <PencilLine size={16} aria-hidden="true" />
            {t("编辑资料")}
          </Button>
          <Button variant="outline" disabled={account.submitting} onClick={() => void account.logout()} data-testid="logout">
            <LogOut size={16} aria-hidden="true" />
            {t("退出登录")}
          </Button>
        </div>
      </Card>

      <Card
        title={t("当前套餐")}
        action={
          <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${BADGE_STYLES[badge]}`} data-testid="plan-badge">
            {t(badge)}
          </span>
        }
        data-testid="plan-card"
      >
        <div className="flex flex-col gap-3 px-5 pt-2 pb-5">
          <div className="text-xl font-semibold" data-testid="plan-name">
            {planName(sub) || t("暂无套餐")}
          </div>
          <div className="flex flex-wrap items-baseline justify-between gap-2 text-sm">
            <span className="text-muted-foreground">{t("剩余流量")}</span>
            <span className="font-medium tabular-nums" data-testid="traffic-remaining">
              {gigabytes(traffic.remaining, locale)} / {gigabytes(traffic.total, locale)}
            </span>
          </div>
          <Progress value={traffic.percent} label={t("套餐剩余流量比例")} />
          <div className="flex flex-wrap items-baseline justify-between gap-2 text-sm">
            <span className="text-muted-foreground">{t("已用流量")}</span>
            <span className="tabular-nums" data-testid="traffic-used">
              {gigabytes(traffic.used, locale)}
            </span>
          </div>
        </div>
      </Card>

      <div className="grid gap-4 min-[720px]:grid-cols-2">
        <Card className="flex items-center gap-3 p-5" data-testid="balance-card">
          <Wallet className="size-5 shrink-0 text-muted-foreground" aria-hidden="true" />
          <div className="min-w-0">
            <div className="text-xs text-muted-foreground">{t("账户余额")}</div>
            <div className="text-lg font-semibold tabular-nums" data-testid="balance">
              {formatYuan(balance, locale)}
            </div>
          </div>
          <Button size="sm" variant="outline" className="ml-auto" onClick={() => setRecharging(true)} data-testid="balance-recharge">
            {t("充值")}
          </Button>
        </Card>
        <Card className="flex items-center gap-3 p-5" data-testid="expiry-card">
          <CalendarClock className="size-5 shrink-0 text-muted-foreground" aria-hidden="true" />
          <div className="min-w-0">
            <div className="text-xs text-muted-foreground">{t("有效期至")}</div>
            <div className="text-lg font-semibold" data-testid="expiry">
              {t(expiryText(sub, locale))}
            </div>
          </div>
        </Card>
      </div>

      <ProfileDialog open={editing} onOpenChange={setEditing} email={email} profile={profile} />
      <RechargeDialog open={recharging} onClose={() => setRecharging(false)} onPaid={() => dispatchPageEvent(PAGE_EVENTS.accountRefresh)} />
    </div>
  );
}

function ProfileDialog({
  open,
  onOpenChange,
  email,
  profile,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  email: string;
  profile: ProfileStore;
}) {
  const { t } = usePreferences();
  const [nickname, setNickname] = useState("");
  const [avatar, setAvatar] = useState("");
  const [avatarChanged, setAvatarChanged] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState(0);
  const picker = useRef<HTMLInputElement>(null);

  // Each opening starts from the profile as it stands.
  useEffect(() => {
    if (!open) return;
    setNickname(profile.profile.nickname);
    setAvatar(profile.profile.avatar);
    setAvatarChanged(false);
    setError("");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const choose = async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    setError("");
    try {
      if (file) {
        setAvatar(await avatarFromFile(file));
        setAvatarChanged(true);
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      input.value = "";
    }
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError("");
    try {
      await profile.save(nickname, avatarChanged ? avatar : undefined);
      onOpenChange(false);
      setSaved((count) => count + 1);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSaving(false);
    }
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void save();
    }
  };

  return (
    <>
      {saved > 0 && (
        <Toast kind="success" key={saved}>
          {t("资料已保存")}
        </Toast>
      )}
      <Dialog open={open} onOpenChange={onOpenChange} title={t("编辑个人资料")} description={t("设置头像和昵称")} locked={saving}>
        {error && <Toast kind="error">{t(error)}</Toast>}
        <div className="flex items-center gap-4">
          <Button variant="plain" aria-label={t("上传头像")} className="rounded-full" onClick={() => picker.current?.click()} data-testid="avatar-upload">
            <AccountAvatar email={email} avatar={avatar} className="size-16 text-lg" />
          </Button>
          <div className="flex flex-col gap-2">
            <div className="flex flex-wrap gap-2">
              <Button size="sm" variant="outline" onClick={() => picker.current?.click()}>
                {t("更换头像")}
              </Button>
              {avatar && (
                <Button
                  size="sm"
                  variant="ghost"
                  onClick={() => {
                    setAvatar("");
                    setAvatarChanged(true);
                  }}
                  data-testid="avatar-remove"
                >
                  {t("移除")}
                </Button>
              )}
            </div>
            <span className="text-xs text-muted-foreground">{t("JPG / PNG，最大 2 MB")}</span>
          </div>
          <input
            ref={picker}
            type="file"
            accept="image/jpeg,image/png"
            aria-label={t("选择头像图片")}
            className="hidden"
            onChange={(event) => void choose(event)}
            data-testid="avatar-file"
          />
        </div>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="profile-nickname">{t("昵称")}</Label>
          <Input
            id="profile-nickname"
            value={nickname}
            maxLength={NICKNAME_LIMIT}
            placeholder={t("输入昵称")}
            onChange={(event) => setNickname(event.target.value)}
            onKeyDown={onKeyDown}
          />
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={saving} onClick={() => onOpenChange(false)}>
            {t("取消")}
          </Button>
          <Button variant="primary" disabled={saving} onClick={() => void save()} data-testid="profile-save">
            {saving ? t("正在保存…") : t("保存资料")}
          </Button>
        </DialogFooter>
      </Dialog>
    </>
  );
}
