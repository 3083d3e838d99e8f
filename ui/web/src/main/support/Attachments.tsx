// What an attachment looks like in the chat: a card for a file, the picture or the muted video
// itself for media, and the strip of files waiting to be sent.
import { FileArchive, FileAudio, FileSpreadsheet, FileText, FileVideo, File as FileIcon, Play, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { documentVisible } from "../stores/visibility";
import type { DownloadState, TrayFile } from "./chat";
import { extensionOf, fileKind, KIND_WORDS, MB, sizeLabel, type ChatMessage } from "./model";
import { attachmentSource } from "./useSupportChat";
import { readVideoInTurn, remainingClock, trayDuration, watchVideoReading, type StillState } from "./videoStill";
import { Button } from "../../components/ui/button";

const DOWNLOAD_LABELS: Record<DownloadState, string> = { idle: "未下载", downloading: "下载中…", downloaded: "已下载", failed: "下载失败，点击重试" };
const SHEET_EXTENSIONS = new Set(["xls", "xlsx", "ods", "numbers"]);
const ARCHIVE_EXTENSIONS = new Set(["zip", "rar", "7z", "tar", "gz"]);
const AUDIO_EXTENSIONS = new Set(["mp3", "wav", "flac", "aac", "ogg", "m4a"]);
const VIDEO_EXTENSIONS = new Set(["mp4", "webm", "mov", "m4v", "avi", "mkv"]);
const DOCUMENT_EXTENSIONS = new Set(["doc", "docx", "odt", "rtf", "pages"]);

function FileSymbol({ name }: { name: string }) {
  const ext = extensionOf(name).toLowerCase();
  if (ext === "txt" || ext === "csv" || ext === "pdf") {
    return (
      <span className="flex h-11 w-9 shrink-0 items-end justify-center rounded-md border border-border bg-muted pb-1 text-[10px] font-bold text-accent" aria-hidden="true">
        {ext === "pdf" ? "PDF" : ext.toUpperCase()}
      </span>
    );
  }
  const Icon = DOCUMENT_EXTENSIONS.has(ext) ? FileText : SHEET_EXTENSIONS.has(ext) ? FileSpreadsheet : ARCHIVE_EXTENSIONS.has(ext) ? FileArchive : AUDIO_EXTENSIONS.has(ext) ? FileAudio : VIDEO_EXTENSIONS.has(ext) ? FileVideo : FileIcon;
  return (
    <span className="relative flex h-11 w-9 shrink-0 items-center justify-center text-muted-foreground" aria-hidden="true">
      <Icon className="size-8" />
      {ext !== "" && <span className="absolute bottom-0 text-[9px] font-semibold">{ext.slice(0, 5).toUpperCase()}</span>}
    </span>
  );
}

export function AttachmentCard({ message, download, onOpen }: { message: ChatMessage; download: DownloadState; onOpen(): void }) {
  const { t } = usePreferences();
  const name = message.attachment_name ?? "附件";
  return (
    <Button variant="plain"
      className="support-file-card flex w-64 max-w-full items-center gap-3 rounded-lg border border-border bg-surface p-2 text-left text-foreground disabled:opacity-60"
      disabled={download === "downloading"}
      onClick={onOpen}
      data-testid="attachment-card"
    >
      <FileSymbol name={name} />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-sm font-medium">{name}</span>
        <span className="block text-xs text-muted-foreground">
          {sizeLabel(message.attachment_bytes ?? 0)} · <span data-testid="download-state">{t(DOWNLOAD_LABELS[download])}</span>
        </span>
      </span>
    </Button>
  );
}

// Runs `then` once the element comes within 200 px of the visible area (at once where that
// cannot be watched).
function useNear(then: () => void) {
  const element = useRef<HTMLDivElement>(null);
  const latest = useRef(then);
  latest.current = then;
  useEffect(() => {
    const target = element.current;
    if (!target || typeof IntersectionObserver === "undefined") {
      latest.current();
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          observer.disconnect();
          latest.current();
        }
      },
      { rootMargin: "200px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, []);
  return element;
}

// The still of a video's first frame and its length, read once its address is known.
function useVideoReading(source: (() => Promise<string>) | null): StillState {
  const [state, setState] = useState<StillState>({ phase: "reading" });
  useEffect(() => (source ? watchVideoReading((hooks) => readVideoInTurn(source, hooks), setState) : undefined), [source]);
  return state;
}

export function InlineMedia({ message, onOpen }: { message: ChatMessage; onOpen(rect: DOMRect | null, src: string): void }) {
  const { t } = usePreferences();
  const video = message.attachment_kind === "video";
  const name = message.attachment_name ?? "";
  const [src, setSrc] = useState("");
  const [state, setState] = useState<"waiting" | "loading" | "ready" | "failed">("waiting");
  const [ratio, setRatio] = useState(3 / 2);
  const [left, setLeft] = useState<number | null>(null);
  const [paused, setPaused] = useState(true);
  const player = useRef<HTMLVideoElement>(null);
  const source = useMemo(() => (video && state === "ready" ? async () => src : null), [video, state, src]);
  const reading = useVideoReading(source);
  // The video shows once its reading has loaded, so its still is mostly there as its poster before
  // it plays; where the picture's size comes late, the poster follows.
  const shown = video && state === "ready" && reading.phase !== "reading";
  const still = reading.phase === "ready" ? reading.reading.still : null;
  const known = reading.phase === "ready" ? reading.reading.duration : reading.phase === "loaded" ? reading.duration : null;
  const remaining = left !== null && Number.isFinite(left) ? left : known;
  const load = () => {
    if (!message.attachment_id) return setState("failed");
    setState("loading");
    attachmentSource(message.attachment_id).then(
      (found) => {
        setSrc(found);
        setState("ready");
      },
      () => setState("failed"),
    );
  };
  const holder = useNear(load);

  // Muted, looped, and only while on screen and the window is visible.
  useEffect(() => {
    const element = player.current;
    if (!video || !element || !shown) return;
    let onScreen = typeof IntersectionObserver === "undefined";
    const apply = () => {
      if (onScreen && documentVisible()) void element.play().catch(() => undefined);
      else element.pause();
    };
    const observer = typeof IntersectionObserver === "undefined" ? null : new IntersectionObserver((entries) => {
      onScreen = entries.some((e) => e.isIntersecting);
      apply();
    });
    observer?.observe(element);
    document.addEventListener("visibilitychange", apply);
    apply();
    return () => {
      observer?.disconnect();
      document.removeEventListener("visibilitychange", apply);
      element.pause();
    };
  }, [video, shown]);

  const open = () => onOpen(holder.current?.getBoundingClientRect() ?? null, src);
  const key = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      open();
    }
  };
  const label = t(video ? `播放视频：${name}` : `查看图片：${name}`);
  const width = video ? Math.min(280, 300 * ratio) : undefined;
  return (
    <div
      ref={holder}
      role="button"
      tabIndex={0}
      aria-label={label}
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        open();
      }}
      onKeyDown={key}
      className="support-inline-media relative overflow-hidden rounded-lg bg-muted"
      style={video ? { width, aspectRatio: String(ratio) } : { maxWidth: 280 }}
      data-testid={video ? "inline-video" : "inline-image"}
      data-state={state}
    >
      {state === "ready" && !video && <img src={src} alt={name} className="block max-h-72 max-w-full object-contain" onError={() => setState("failed")} />}
      {shown && (
        <>
          <video
            ref={player}
            src={src}
            poster={still ?? undefined}
            muted
            loop
            playsInline
            className="block h-full w-full object-cover"
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (v.videoWidth > 0 && v.videoHeight > 0) setRatio(v.videoWidth / v.videoHeight);
              setLeft(v.duration);
            }}
            onTimeUpdate={(e) => setLeft(e.currentTarget.duration - e.currentTarget.currentTime)}
            onPlay={() => setPaused(false)}
            onPause={() => setPaused(true)}
            onError={() => setState("failed")}
          />
          {paused && <Play className="absolute left-1/2 top-1/2 size-8 -translate-x-1/2 -translate-y-1/2 text-white drop-shadow" aria-hidden="true" />}
          {remaining !== null && (
            <span className="absolute bottom-1 right-1 rounded bg-black/60 px-1 text-[11px] text-white" aria-label={t("视频剩余时长")} data-testid="video-left">
              {remainingClock(remaining)}
            </span>
          )}
        </>
      )}
      {(state === "waiting" || state === "loading" || (video && state === "ready" && !shown)) && <span className="block p-6 text-xs text-muted-foreground">{t("正在加载…")}</span>}
      {state === "failed" && <span className="block p-6 text-xs text-danger">{t("预览加载失败，点击重试")}</span>}
    </div>
  );
}

// A picture waiting to be sent, from its own bytes as a data address (the page's policy allows
// data: pictures and no blob: ones).
function TrayPicture({ file }: { file: TrayFile }) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    let alive = true;
    void file.read().then(
      (data) => alive && setSrc(`data:${file.type || "image/png"};base64,${data}`),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [file]);
  return src === "" ? <span className="text-muted-foreground">{file.name}</span> : <img src={src} alt="" className="h-full w-full object-cover" />;
}

// A video waiting to be sent: a still of its first frame with a play symbol and its length, or its
// name and size while it is read or when it cannot be.
function TrayVideo({ file }: { file: TrayFile }) {
  const source = useMemo(() => async () => `data:${file.type || "video/mp4"};base64,${await file.read()}`, [file]);
  const reading = useVideoReading(source);
  if (reading.phase !== "ready") {
    return (
      <span className="flex w-full flex-col items-center" data-testid="tray-video" data-phase={reading.phase}>
        <span className="w-full truncate px-1">{file.name}</span>
        <span>{`${(file.size / MB).toFixed(1)} MB`}</span>
      </span>
    );
  }
  const { still, duration } = reading.reading;
  return (
    <span className="relative block h-full w-full bg-black" data-testid="tray-video" data-phase="ready">
      {still !== null && <img src={still} alt="" className="h-full w-full object-cover" />}
      <Play className="absolute left-1/2 top-1/2 size-5 -translate-x-1/2 -translate-y-1/2 text-white drop-shadow" aria-hidden="true" />
      {duration !== null && <span className="absolute bottom-0.5 right-0.5 rounded bg-black/60 px-1 text-white" data-testid="tray-video-duration">{trayDuration(duration)}</span>}
    </span>
  );
}

// The files waiting to be sent.
export function TrayStrip({ files, sending, onOpen, onRemove }: { files: readonly TrayFile[]; sending: boolean; onOpen(file: TrayFile, rect: DOMRect): void; onRemove(file: TrayFile): void }) {
  const { t } = usePreferences();
  if (files.length === 0) return null;
  return (
    <ul className="support-tray flex gap-2 overflow-x-auto pb-1 pr-1 pt-1" aria-label={t("待发送附件")} data-testid="support-tray">
      {files.map((file) => {
        const kind = fileKind(file.name, file.type);
        const word = t(KIND_WORDS[kind]);
        const ext = extensionOf(file.name);
        const stem = ext === "" ? file.name : file.name.slice(0, -(ext.length + 1));
        return (
          <li key={file.key} className="relative shrink-0" title={`${file.name} · ${(file.size / MB).toFixed(2)} MB`}>
            <Button variant="plain"
              className="flex h-16 w-20 flex-col items-center justify-center overflow-hidden rounded-md border border-border bg-muted text-[10px]"
              aria-label={`${t("查看待发送")}${word}`}
              onClick={(event) => onOpen(file, event.currentTarget.getBoundingClientRect())}
            >
              {kind === "image" ? (
                <TrayPicture file={file} />
              ) : kind === "video" ? (
                <TrayVideo file={file} />
              ) : (
                <>
                  <span className="w-full truncate px-1">{stem}</span>
                  <span className="font-bold text-accent">{ext === "" ? t("文件") : ext.toUpperCase()}</span>
                  <span>{sizeLabel(file.size)}</span>
                </>
              )}
            </Button>
            <Button variant="plain"
              className="absolute -right-1 -top-1 rounded-full bg-foreground p-0.5 text-background disabled:opacity-50"
              aria-label={`${t("移除待发送")}${word}`}
              disabled={sending}
              onClick={() => onRemove(file)}
            >
              <X className="size-3" />
            </Button>
          </li>
        );
      })}
    </ul>
  );
}
