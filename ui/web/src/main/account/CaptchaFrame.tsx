import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { captchaOrigin, captchaSiteKey, readCaptchaMessage, type Guest } from "../model/accountRules";

export const CAPTCHA_PATH = "/qentra-captcha.html";
export const CAPTCHA_LOAD_LIMIT_MS = 20_000;
export const CAPTCHA_HAND_OVER_MS = 900;
const LOADING = "正在加载人机验证…";

export interface CaptchaFrameProps {
  guest: Guest | null;
  onToken(token: string): void;
}

function newChannel(): string {
  return typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// The operator's captcha page in a frame. Only messages from that frame's window, from the
// captcha origin and on this frame's channel count; everything else is ignored.
export function CaptchaFrame({ guest, onToken }: CaptchaFrameProps) {
  const { t } = usePreferences();
  const origin = captchaOrigin(guest);
  const siteKey = captchaSiteKey(guest);
  const channel = useMemo(newChannel, []);
  const [retry, setRetry] = useState(0);
  const [height, setHeight] = useState(90);
  const [status, setStatus] = useState(LOADING);
  const frame = useRef<HTMLIFrameElement>(null);
  const handOver = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latestToken = useRef(onToken);
  latestToken.current = onToken;

  useEffect(() => {
    if (!origin) return;
    const receive = (event: MessageEvent) => {
      const message = readCaptchaMessage(event, { frame: frame.current?.contentWindow ?? null, origin, channel });
      if (message.kind === "ignored") return;
      if (message.height !== null) setHeight(message.height);
      if (message.token !== null) {
        const token = message.token;
        setStatus("验证成功");
        clearTimeout(handOver.current);
        handOver.current = setTimeout(() => latestToken.current(token), CAPTCHA_HAND_OVER_MS);
        return;
      }
      setStatus(message.error ? "验证加载失败，请重试" : "请按提示完成验证");
      latestToken.current("");
    };
    window.addEventListener("message", receive);
    return () => window.removeEventListener("message", receive);
  }, [origin, channel]);

  useEffect(() => () => clearTimeout(handOver.current), []);

  useEffect(() => {
    const timer = setTimeout(() => setStatus((now) => (now === LOADING ? "验证加载超时，请重试" : now)), CAPTCHA_LOAD_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [retry]);

  if (!origin || !siteKey) {
    return (
      <p className="text-sm text-danger" data-testid="captcha-unavailable">
        {t("业务入口未提供有效的验证码域名或站点密钥，请联系管理员")}
      </p>
    );
  }

  const source = new URL(CAPTCHA_PATH, origin);
  source.searchParams.set("channel", channel);
  source.searchParams.set("parent", window.location.origin);
  source.searchParams.set("retry", String(retry));

  const again = () => {
    clearTimeout(handOver.current);
    latestToken.current("");
    setStatus(LOADING);
    setRetry((value) => value + 1);
  };

  return (
    <div className="flex flex-col gap-2" data-testid="captcha-frame">
      <iframe
        ref={frame}
        key={retry}
        title={t("人机验证")}
        src={source.toString()}
        sandbox="allow-scripts allow-same-origin"
        className="w-full rounded-lg border-0 bg-transparent"
        style={{ height }}
        data-channel={channel}
      />
      <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
        <span role="status" data-testid="captcha-status">
          {t(status)}
        </span>
        <Button variant="link" className="h-7 px-1 text-xs" onClick={again}>
          {t("重新验证")}
        </Button>
      </div>
    </div>
  );
}
