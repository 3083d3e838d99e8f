// The PDF reader of the preview dialog: pdf.js draws one page at a time on a canvas. It is its own
// module, loaded on first use, and pdf.js's worker is a separate asset of the page's own origin.
// The document comes as bytes decoded in script: the page's policy lets no script fetch a data:
// address. This pdf.js has no evaluation path at all (the policy refuses evaluation anyway).
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy, type RenderTask } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { pdfScale, stepScale, type PdfFit } from "./pdfScale";

GlobalWorkerOptions.workerSrc = workerUrl;

export const PDF_READ_FAILED = "PDF 读取失败，请保存附件后查看。";
export const PDF_SHOW_FAILED = "PDF 显示失败，请保存附件后查看。";

export default function PdfReader({ bytes, onSave }: { bytes: Uint8Array; onSave(): void }) {
  const { t } = usePreferences();
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [error, setError] = useState("");
  const [page, setPage] = useState(1);
  const [fit, setFit] = useState<PdfFit>("page");
  const [custom, setCustom] = useState(1);
  const [shownScale, setShownScale] = useState<number | null>(null);
  const [rendering, setRendering] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [areaSize, setAreaSize] = useState({ width: 0, height: 0 });

  useEffect(() => {
    setDoc(null);
    setError("");
    setPage(1);
    // pdf.js takes the buffer over to its worker: it gets a copy.
    const task = getDocument({ data: bytes.slice(), useSystemFonts: true, isOffscreenCanvasSupported: false });
    let alive = true;
    task.promise.then(
      (loaded) => {
        if (alive) setDoc(loaded);
      },
      () => {
        if (alive) setError(PDF_READ_FAILED);
      },
    );
    return () => {
      alive = false;
      void task.destroy();
    };
  }, [bytes]);

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const measure = () => setAreaSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!doc || !canvas.current || areaSize.width === 0) return;
    let task: RenderTask | null = null;
    let alive = true;
    setRendering(true);
    void doc.getPage(page).then(
      (proxy) => {
        if (!alive || !canvas.current) return;
        const natural = proxy.getViewport({ scale: 1 });
        const scale = fit === "custom" ? custom : pdfScale(fit, areaSize, natural);
        setShownScale(scale);
        const ratio = Math.min(window.devicePixelRatio || 1, 2);
        const viewport = proxy.getViewport({ scale: scale * ratio });
        const target = canvas.current;
        target.width = Math.floor(viewport.width);
        target.height = Math.floor(viewport.height);
        target.style.width = `${Math.floor(viewport.width / ratio)}px`;
        target.style.height = `${Math.floor(viewport.height / ratio)}px`;
        task = proxy.render({ canvas: target, viewport });
        task.promise.then(
          () => alive && setRendering(false),
          (failure: unknown) => {
            if (!alive) return;
            setRendering(false);
            if ((failure as { name?: string } | null)?.name !== "RenderingCancelledException") setError(PDF_SHOW_FAILED);
          },
        );
      },
      () => {
        if (!alive) return;
        setRendering(false);
        setError(PDF_SHOW_FAILED);
      },
    );
    return () => {
      alive = false;
      task?.cancel();
    };
  }, [doc, page, fit, custom, areaSize]);

  const pages = doc?.numPages ?? 0;
  const zoom = (direction: 1 | -1) => {
    setCustom(stepScale(fit === "custom" ? custom : (shownScale ?? 1), direction));
    setFit("custom");
  };
  return (
    <div className="support-pdf-reader flex min-h-0 flex-1 flex-col gap-2" data-testid="pdf-reader">
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <Button size="sm" aria-label={t("上一页")} disabled={page <= 1} onClick={() => setPage(page - 1)}>
          ‹
        </Button>
        <span data-testid="pdf-page">{doc ? `${page} / ${pages}` : "— / —"}</span>
        <Button size="sm" aria-label={t("下一页")} disabled={page >= pages} onClick={() => setPage(page + 1)}>
          ›
        </Button>
        <span className="flex-1" />
        <Button size="sm" aria-label={t("缩小 PDF")} onClick={() => zoom(-1)}>
          −
        </Button>
        <span data-testid="pdf-scale">{shownScale === null ? "" : `${Math.round(shownScale * 100)}%`}</span>
        <Button size="sm" aria-label={t("放大 PDF")} onClick={() => zoom(1)}>
          +
        </Button>
        <Button size="sm" aria-pressed={fit === "page"} className={fit === "page" ? "bg-muted" : ""} onClick={() => setFit("page")}>
          {t("适合整页")}
        </Button>
        <Button size="sm" aria-pressed={fit === "width"} className={fit === "width" ? "bg-muted" : ""} onClick={() => setFit("width")}>
          {t("适合宽度")}
        </Button>
        <Button size="sm" onClick={onSave}>
          {t("保存附件")}
        </Button>
      </div>
      <div ref={area} className="relative min-h-60 flex-1 overflow-auto rounded-lg bg-muted p-4 text-center">
        {error ? (
          <p className="text-sm text-danger" data-testid="pdf-error">
            {t(error)}
          </p>
        ) : (
          <>
            {(!doc || rendering) && <p className="absolute inset-x-0 top-2 text-xs text-muted-foreground">{t("正在加载…")}</p>}
            <canvas ref={canvas} className="mx-auto bg-white shadow" aria-label={`${t("第 {page} 页").replace("{page}", String(page))}`} data-testid="pdf-canvas" />
          </>
        )}
      </div>
    </div>
  );
}
