import { ChevronRight, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { failureText, insideShell, invoke } from "../../bridge/bridge";
import { Button } from "../../components/ui/button";
import { Segmented } from "../../components/ui/segmented";
import type { Language } from "../../i18n/language";
import { usePreferences } from "../../preferences/PreferencesProvider";
import type { Theme } from "../../preferences/preferences";
import { Toast } from "../../toast/Toast";
import type { ToastKind } from "../../toast/toastStore";

interface DesktopStatus {
  version: string;
}

interface Message {
  id: number;
  kind: ToastKind;
  text: string;
}

function Row({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 px-5 py-4">
      <span className="text-sm text-foreground">{title}</span>
      {children}
    </div>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-border bg-surface">
      <h2 className="px-5 pt-4 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>
      <div className="divide-y divide-border">{children}</div>
    </section>
  );
}

// The settings page as far as it is built: appearance and language, and the client version read
// from the backend.
// The tools group: the pages the settings page leads to.
const TOOLS = [
  { label: "实时连接", page: "连接" },
  { label: "设备管理", page: "设备管理" },
  { label: "内置代理", page: "内置代理" },
  { label: "高级配置", page: "高级配置" },
  { label: "核心日志", page: "活动" },
] as const;

export function SettingsPage({ onNavigate }: { onNavigate: (page: string) => void }) {
  const { t, preferences, setPreference } = usePreferences();
  const [version, setVersion] = useState<string | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const messages = useRef(0);
  const reads = useRef(0);
  const shell = insideShell();

  const show = useCallback((kind: ToastKind, text: string) => {
    messages.current += 1;
    setMessage({ id: messages.current, kind, text });
  }, []);

  const readVersion = useCallback(
    async (announce: boolean) => {
      const read = ++reads.current;
      try {
        const status = await invoke<DesktopStatus>("desktop_status");
        if (read !== reads.current) return;
        setVersion(status.version);
        if (announce) show("success", "已刷新");
      } catch (error) {
        if (read !== reads.current) return;
        show("error", failureText(error));
      }
    },
    [show],
  );

  useEffect(() => {
    if (shell) void readVersion(false);
    return () => {
      reads.current += 1;
    };
  }, [shell, readVersion]);

  const themes: { value: Theme; label: string }[] = [
    { value: "system", label: t("跟随系统") },
    { value: "light", label: t("白天") },
    { value: "dark", label: t("暗黑") },
  ];
  const languages: { value: Language; label: string }[] = [
    { value: "zh-CN", label: t("简体中文") },
    { value: "en", label: t("English") },
    { value: "ru", label: t("Русский") },
  ];

  return (
    <div>
      <div className="mx-auto flex max-w-2xl flex-col gap-5">
        <Group title={t("显示与外观")}>
          <Row title={t("主题模式")}>
            <Segmented
              label={t("主题模式")}
              value={preferences.theme}
              segments={themes}
              onChange={(theme) => setPreference("theme", theme)}
            />
          </Row>
          <Row title={t("应用语言")}>
            <Segmented
              label={t("应用语言")}
              value={preferences.language}
              segments={languages}
              onChange={(language) => setPreference("language", language)}
            />
          </Row>
        </Group>
        <Group title={t("工具")}>
          {TOOLS.map((tool) => (
            <button
              key={tool.page}
              type="button"
              className="flex w-full items-center justify-between gap-4 px-5 py-3 text-left text-sm hover:bg-muted"
              data-page={tool.page}
              onClick={() => onNavigate(tool.page)}
            >
              {t(tool.label)}
              <ChevronRight size={16} aria-hidden="true" className="text-muted-foreground" />
            </button>
          ))}
        </Group>
        <Group title={t("关于")}>
          <Row title={t("当前版本")}>
            <div className="flex items-center gap-2">
              <span className="text-sm tabular-nums text-muted-foreground" data-testid="version">
                {version ?? "—"}
              </span>
              <Button
                variant="ghost"
                size="icon"
                aria-label={t("刷新")}
                disabled={!shell}
                onClick={() => void readVersion(true)}
              >
                <RefreshCw size={16} aria-hidden="true" />
              </Button>
            </div>
          </Row>
        </Group>
      </div>
      {message && (
        <Toast key={message.id} kind={message.kind}>
          {message.text}
        </Toast>
      )}
    </div>
  );
}
