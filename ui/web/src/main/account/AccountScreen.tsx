import { clsx } from "clsx";
import { ArrowLeft, Zap } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import { Button } from "../../components/ui/button";
import { Checkbox } from "../../components/ui/checkbox";
import { Dialog, DialogContent } from "../../components/ui/modal";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { PasswordInput } from "../../components/ui/password-input";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { BrandLogo } from "../shell/BrandLogo";
import { LanguageMenu } from "../shell/LanguageMenu";
import type { AccountStore } from "../stores/account";
import type { LineRefreshFeedback } from "../stores/accountLines";
import type { ProfileStore } from "../stores/profile";
import { AccountOverview } from "./AccountOverview";
import { CaptchaFrame } from "./CaptchaFrame";
import { truthy, type FormMode } from "../model/accountRules";
import { SignInCharacters } from "./SignInCharacters";

const HEADINGS: Record<FormMode, string> = { login: "欢迎回来", register: "创建账号", forgot: "找回密码" };
const SUBMIT_LABELS: Record<FormMode, string> = { login: "登录", register: "注册", forgot: "重置密码" };

export interface AccountScreenProps {
  account: AccountStore;
  // The overview's profile and the line refresh's feedback; the window holds the stores.
  profile: ProfileStore;
  lines: LineRefreshFeedback;
  // The window's own controls, drawn in the corner when the screen fills the window.
  windowControls?: ReactNode;
}

// The page "我的": the sign-in, registration and reset forms while nobody is signed in, else the
// signed-in account with its sign-out.
export function AccountScreen({ account, profile, lines, windowControls }: AccountScreenProps) {
  const { t } = usePreferences();
  return (
    <div className="account-screen" data-testid="account-screen" data-signed-in={account.signedIn ? "true" : "false"}>
      {account.error && (
        <Toast kind="error" duration={null} key={account.error.id}>
          {t(account.error.text)}
        </Toast>
      )}
      {account.info && (
        <Toast kind="success" key={account.info.id}>
          {t(account.info.text)}
        </Toast>
      )}
      {lines.loading && (
        <Toast kind="loading" duration={null}>
          {t("正在更新线路…")}
        </Toast>
      )}
      {lines.error && <Toast kind="error">{t(lines.error)}</Toast>}
      {lines.info && <Toast kind="success">{t(lines.info)}</Toast>}
      {account.signedIn ? (
        <AccountOverview account={account} profile={profile} />
      ) : (
        <SignInLayout account={account} windowControls={windowControls} />
      )}
    </div>
  );
}

function policyUrl(account: AccountStore, kind: "terms" | "privacy"): string {
  const value = account.config?.settings?.[kind === "terms" ? "terms_url" : "privacy_url"];
  return typeof value === "string" ? value.trim() : "";
}

function SignInLayout({ account, windowControls }: { account: AccountStore; windowControls?: ReactNode }) {
  const { t } = usePreferences();
  const [typing, setTyping] = useState(false);
  const [focus, setFocus] = useState<"" | "email" | "password">("");
  const { mode, fields, brand } = account;
  const disabled = !account.formEnabled;
  const closedByOperator = !account.initialising && !!account.config && account.config.settings?.[mode] !== true;

  const changeMode = (next: FormMode) => {
    setTyping(false);
    setFocus("");
    account.setMode(next);
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void account.submit();
  };
  const onType = (key: "email" | "password" | "confirm" | "code" | "invite", value: string) => {
    setTyping(true);
    account.setField(key, value);
  };
  const focusHandlers = (which: "email" | "password") => ({
    onFocus: () => setFocus(which),
    onBlur: () => {
      setFocus("");
      setTyping(false);
    },
  });
  const terms = policyUrl(account, "terms");
  const privacy = policyUrl(account, "privacy");
  const forced = truthy(account.guest?.is_invite_force);
  const codeLabel = account.sending ? t("发送中…") : account.cooldownLeft > 0 ? t(`${account.cooldownLeft}s 后重发`) : t("发送验证码");
  const register = mode === "register";
  const suffixField = register && account.suffixes.length > 0;

  return (
    <div className="app-auth-layout relative flex min-h-full flex-col">
      <div className="flex items-center justify-end gap-1 pt-2">
        <LanguageMenu />
        {windowControls}
      </div>
      <div className="mx-auto grid w-full max-w-5xl flex-1 items-start gap-8 pt-2 px-2 pb-6 min-[800px]:grid-cols-[minmax(0,1fr)_minmax(340px,400px)]">
        <SignInCharacters
          typing={typing}
          accountFocused={focus === "email"}
          passwordActive={focus === "password"}
          failed={account.error !== null}
          submitting={account.submitting}
        />
        <div className="flex w-full max-w-md min-w-0 flex-col justify-center gap-4 justify-self-center">
          <div className="flex items-center gap-2 text-lg font-semibold" data-testid="brand">
            <BrandLogo
              logo={brand.logo}
              className="size-8 rounded-lg object-contain"
              fallback={
                <span className="flex size-8 items-center justify-center rounded-lg bg-accent text-accent-foreground" aria-hidden="true">
                  <Zap size={18} />
                </span>
              }
            />
            <span>{t(brand.name)}</span>
          </div>
          <section className={clsx("account-form-card rounded-xl border border-border bg-surface p-5 shadow-sm", `account-form-${mode}`)}>
            {mode !== "login" && (
              <Button variant="ghost" className="-ml-2 mb-1 h-8 px-2 text-muted-foreground" onClick={() => changeMode("login")}>
                <ArrowLeft size={16} aria-hidden="true" />
                {t("返回登录")}
              </Button>
            )}
            <h1 className="text-xl font-semibold">{t(HEADINGS[mode])}</h1>
            {mode !== "login" && (
              <p className="mt-1 text-sm text-muted-foreground">{t(mode === "forgot" ? "通过邮箱验证码重置密码" : "创建账号，开启你的连接体验")}</p>
            )}
            {closedByOperator && <Toast kind="error">{t("此功能已由管理后台关闭")}</Toast>}
            <form className="mt-4 flex flex-col gap-3" onSubmit={submit} noValidate={false}>
              <fieldset disabled={disabled} className="flex flex-col gap-3">
                <div className="flex flex-col gap-1.5">
                  <Label htmlFor={suffixField ? "account-email-prefix" : "account-email"}>{t("邮箱地址")}</Label>
                  {suffixField ? (
                    <SuffixEmail account={account} onType={(value) => onType("email", value)} focus={focusHandlers("email")} />
                  ) : (
                    <Input
                      id="account-email"
                      type="email"
                      maxLength={254}
                      autoComplete="email"
                      placeholder="name@example.com"
                      value={fields.email}
                      required
                      onChange={(event) => onType("email", event.target.value)}
                      {...focusHandlers("email")}
                    />
                  )}
                </div>
                {account.needsCode && (
                  <div className="flex flex-col gap-1.5">
                    <Label htmlFor="account-code">{t("邮箱验证码")}</Label>
                    <div className="flex gap-2">
                      <Input
                        id="account-code"
                        inputMode="numeric"
                        maxLength={6}
                        placeholder={t("六位验证码")}
                        value={fields.code}
                        required
                        onChange={(event) => onType("code", event.target.value.replace(/\D/g, "").slice(0, 6))}
                      />
                      <Button
                        className="shrink-0"
                        disabled={account.sending || account.cooldownLeft > 0}
                        onClick={() => void account.sendCode()}
                        data-testid="send-code"
                      >
                        {codeLabel}
                      </Button>
                    </div>
                  </div>
                )}
                <div className="flex flex-col gap-1.5">
                  <Label htmlFor="account-password">{t(mode === "forgot" ? "新密码" : "密码")}</Label>
                  <PasswordInput
                    id="account-password"
                    minLength={8}
                    maxLength={128}
                    autoComplete={mode === "login" ? "current-password" : "new-password"}
                    placeholder={t("至少 8 位字符")}
                    value={fields.password}
                    required
                    shown={fields.showPassword}
                    onToggle={() => account.setField("showPassword", !fields.showPassword)}
                    showLabel={t("显示密码")}
                    hideLabel={t("隐藏密码")}
                    onChange={(event) => onType("password", event.target.value)}
                    {...focusHandlers("password")}
                  />
                </div>
                {mode !== "login" && (
                  <div className="flex flex-col gap-1.5">
                    <Label htmlFor="account-confirm">{t("确认密码")}</Label>
                    <PasswordInput
                      id="account-confirm"
                      minLength={8}
                      maxLength={128}
                      autoComplete="new-password"
                      placeholder={t("再次输入密码")}
                      value={fields.confirm}
                      required
                      shown={fields.showPassword}
                      onChange={(event) => onType("confirm", event.target.value)}
                      {...focusHandlers("password")}
                    />
                  </div>
                )}
                {register && (
                  <div className="flex flex-col gap-1.5">
                    <Label htmlFor="account-invite">
                      {t("邀请码")}
                      {!forced && <span className="font-normal text-muted-foreground">{t("（选填）")}</span>}
                    </Label>
                    <Input
                      id="account-invite"
                      maxLength={128}
                      required={forced}
                      placeholder={t(forced ? "请输入邀请码" : "选填，有邀请码可在此填写")}
                      value={fields.invite}
                      onChange={(event) => onType("invite", event.target.value)}
                    />
                  </div>
                )}
                {register && (terms || privacy) && (
                  <div className="flex flex-wrap items-center gap-1 text-sm">
                    <Checkbox checked={fields.agreed} required onCheckedChange={(checked) => account.setField("agreed", checked)}>
                      {t("我已阅读并同意")}
                    </Checkbox>
                    {terms && <PolicyLink account={account} kind="terms" />}
                    {terms && privacy && <span>{t("及")}</span>}
                    {privacy && <PolicyLink account={account} kind="privacy" />}
                  </div>
                )}
                {mode === "login" && (
                  <div className="flex items-center justify-between gap-2">
                    <Checkbox checked={fields.keepSignedIn} onCheckedChange={(checked) => account.setField("keepSignedIn", checked)}>
                      {t("保持登录")}
                    </Checkbox>
                    {account.config?.settings?.forgot === true && (
                      <Button variant="link" className="h-8 px-1" onClick={() => changeMode("forgot")}>
                        {t("忘记密码？")}
                      </Button>
                    )}
                  </div>
                )}
                <Button type="submit" variant="primary" className="mt-1 h-10" disabled={account.submitting} data-testid="account-submit">
                  {account.submitting ? t("请稍候…") : t(SUBMIT_LABELS[mode])}
                </Button>
              </fieldset>
            </form>
          </section>
          <div className="flex flex-col items-center gap-2 text-sm text-muted-foreground">
            {mode === "login" && account.config?.settings?.register === true && (
              <div className="flex items-center gap-1">
                <span>{t("还没有账号？")}</span>
                <Button variant="link" className="h-8 px-1" onClick={() => changeMode("register")}>
                  {t("立即注册")}
                </Button>
              </div>
            )}
            {!register && (
              <div className="flex flex-wrap items-center justify-center gap-1">
                <span>{t("继续操作即表示你同意")}</span>
                <PolicyLink account={account} kind="terms" />
                <span>{t("和")}</span>
                <PolicyLink account={account} kind="privacy" />
              </div>
            )}
            {!account.config && !account.initialising && (
              <Button variant="outline" onClick={() => void account.start()} data-testid="reconnect">
                {t("重新连接服务")}
              </Button>
            )}
          </div>
        </div>
      </div>
      <Dialog open={account.captcha.open} onOpenChange={(open) => !open && account.closeCaptcha()}>
        <DialogContent
          title={t("安全验证")}
          description={t(account.captcha.purpose === "register" ? "验证通过后，将提交注册信息" : "验证通过后，将自动发送邮箱验证码")}
          closeLabel={t("关闭")}
        >
          <CaptchaFrame key={`${mode}-${account.captcha.reset}`} guest={account.guest} onToken={account.captchaToken} />
        </DialogContent>
      </Dialog>
    </div>
  );
}

function PolicyLink({ account, kind }: { account: AccountStore; kind: "terms" | "privacy" }) {
  const { t } = usePreferences();
  const configured = policyUrl(account, kind) !== "";
  return (
    <span data-tooltip={configured ? undefined : t("暂未配置地址")}>
      <Button variant="link" className="h-7 px-1" disabled={!configured} onClick={() => void account.openPolicy(kind)}>
        {t(kind === "terms" ? "服务条款" : "隐私政策")}
      </Button>
    </span>
  );
}

function SuffixEmail({
  account,
  onType,
  focus,
}: {
  account: AccountStore;
  onType(value: string): void;
  focus: { onFocus(): void; onBlur(): void };
}) {
  const { t } = usePreferences();
  const email = account.fields.email;
  const at = email.indexOf("@");
  const prefix = at >= 0 && account.suffixes.includes(email.slice(at + 1).toLowerCase()) ? email.slice(0, at) : email;
  const suffix = at >= 0 && account.suffixes.includes(email.slice(at + 1).toLowerCase()) ? email.slice(at + 1).toLowerCase() : account.suffixes[0]!;
  const join = (nextPrefix: string, nextSuffix: string) => (nextPrefix.includes("@") ? nextPrefix : `${nextPrefix}@${nextSuffix}`);
  return (
    <div className="flex gap-2">
      <Input
        id="account-email-prefix"
        aria-label={t("邮箱前缀")}
        placeholder={t("输入邮箱前缀")}
        maxLength={254}
        value={prefix}
        required
        onChange={(event) => onType(join(event.target.value, suffix))}
        {...focus}
      />
      <select
        aria-label={t("邮箱后缀")}
        className="h-9 rounded-lg border border-border bg-surface px-2 text-sm text-foreground"
        value={suffix}
        onChange={(event) => onType(join(prefix, event.target.value))}
      >
        {account.suffixes.map((item) => (
          <option key={item} value={item}>
            @{item}
          </option>
        ))}
      </select>
    </div>
  );
}
