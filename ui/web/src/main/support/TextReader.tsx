import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { formatNumber } from "../../i18n/format";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { writeClipboardText } from "../stores/clipboard";
import { textPages } from "./model";

// A read-only text in pages, so a long log does not freeze the window.
export function TextReader({ text, onSave }: { text: string | null; onSave(): void }) {
  const { t, preferences } = usePreferences();
  const pages = useMemo(() => textPages(text ?? ""), [text]);
  const [index, setIndex] = useState(0);
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState<"" | "已复制" | "复制失败，请重试">("");
  const body = useRef<HTMLPreElement>(null);
  useEffect(() => {
    setIndex(0);
    body.current?.scrollTo?.({ top: 0 });
  }, [text]);
  const page = pages[Math.min(index, pages.length - 1)]!;
  const n = (value: number) => formatNumber(value, preferences.language);
  const lines = text === null ? 0 : text.split(/\r?\n/).length;
  const summary =
    text === null
      ? t("正在读取…")
      : t("{lines} 行 · {first}–{last} 行").replace("{lines}", n(lines)).replace("{first}", n(page.firstLine)).replace("{last}", n(page.lastLine));
  return (
    <div className="support-text-reader flex min-h-0 flex-1 flex-col gap-2" data-testid="text-reader">
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        <span data-testid="text-summary">{summary}</span>
        <span className="flex-1" />
        {pages.length > 1 && (
          <>
            <Button size="sm" aria-label={t("上一段文本")} disabled={index === 0} onClick={() => setIndex(index - 1)}>
              ‹
            </Button>
            <span data-testid="text-page">{`${n(index + 1)} / ${n(pages.length)}`}</span>
            <Button size="sm" aria-label={t("下一段文本")} disabled={index >= pages.length - 1} onClick={() => setIndex(index + 1)}>
              ›
            </Button>
          </>
        )}
        <Button size="sm" aria-pressed={wrap} className={wrap ? "bg-muted" : ""} onClick={() => setWrap(!wrap)}>
          {t("自动换行")}
        </Button>
        <Button
          size="sm"
          disabled={text === null}
          onClick={() => void writeClipboardText(text ?? "").then((ok) => setCopied(ok ? "已复制" : "复制失败，请重试"))}
        >
          {copied === "" ? t("复制全文") : t(copied)}
        </Button>
        <Button size="sm" onClick={onSave}>
          {t("保存附件")}
        </Button>
      </div>
      <pre
        ref={body}
        className={`min-h-40 flex-1 overflow-auto rounded-lg bg-muted p-3 font-mono text-xs ${wrap ? "whitespace-pre-wrap break-all" : "whitespace-pre"}`}
        data-testid="text-body"
      >
        {text === "" ? t("（空文件）") : page.text}
      </pre>
    </div>
  );
}
