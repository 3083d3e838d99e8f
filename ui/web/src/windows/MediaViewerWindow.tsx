import { clsx } from "clsx";
import { useEffect, useRef, useState } from "react";
import { bridge } from "../bridge/bridge";
import { MAIN_WINDOW_LABEL } from "../bridge/environment";
import { WINDOW_EVENTS } from "../bridge/events";
import { ImageViewer } from "../components/support/ImageViewer";
import { originMotion, play, reducedMotion } from "../components/support/motion";
import { VideoPlayer } from "../components/support/VideoPlayer";
import { usePreferences } from "../preferences/PreferencesProvider";
import { readMediaRequest, requestFromQuery } from "./mediaRequest";
import { closeWindow, previewAddress, raiseOverlay, showAndFocus } from "./overlayWindow";
import type { MediaRequest } from "./protocol";

const OVERLAY_CLASS = "support-overlay-document";
// The window goes once the shrink has run.
const CLOSE_DELAY_MS = 200;

// The media viewer of the support chat: a transparent window over the whole monitor, in which a
// picture or video grows out of its small copy in the chat. The main window prepares it hidden
// and sends it one request; the window closes itself when the user leaves the medium.
export function MediaViewerWindow() {
  if (!bridge().insideShell()) return null;
  return <MediaViewer />;
}

function MediaViewer() {
  const { t } = usePreferences();
  const [request, setRequest] = useState<MediaRequest | null>(null);
  const [src, setSrc] = useState("");
  const [error, setError] = useState("");
  const [exiting, setExiting] = useState(false);
  const flags = useRef({ alive: true, generation: 0, closing: false, entered: false, closeTimer: 0 as ReturnType<typeof setTimeout> | 0 });
  const current = useRef<MediaRequest | null>(null);
  const surface = useRef<HTMLDivElement>(null);

  const frame = () => surface.current?.querySelector<HTMLElement>(".support-video-frame") ?? null;

  const open = async (next: MediaRequest) => {
    const f = flags.current;
    if (f.closeTimer) clearTimeout(f.closeTimer);
    f.closeTimer = 0;
    const generation = ++f.generation;
    current.current = next;
    f.closing = false;
    f.entered = false;
    setRequest(next);
    setExiting(false);
    setError("");
    setSrc(next.src ?? "");
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (!f.alive || generation !== f.generation) return;
    try {
      await showAndFocus();
    } catch (failure) {
      console.error("媒体窗口显示失败", failure);
    }
    if (next.src) return;
    try {
      const address = await previewAddress(next.attachment);
      if (generation !== f.generation) return;
      setSrc(address);
    } catch (failure) {
      if (generation !== f.generation) return;
      console.error("媒体加载失败", failure);
      setError("媒体加载失败，请关闭后重试");
    }
  };

  const enter = () => {
    const f = flags.current;
    const origin = current.current?.origin;
    const element = frame();
    if (f.entered || f.closing || !element || getComputedStyle(element).opacity === "0") return;
    const motion = originMotion("grow", element.getBoundingClientRect(), origin ?? null, reducedMotion());
    if (!motion) return;
    f.entered = true;
    void play(element, motion.keyframes, motion.options);
  };

  const close = () => {
    const f = flags.current;
    if (f.closing || !current.current) return;
    f.closing = true;
    f.generation += 1;
    for (const video of Array.from(document.querySelectorAll("video"))) {
      video.muted = true;
      video.pause();
    }
    const origin = current.current.origin;
    const element = frame();
    const motion = element ? originMotion("shrink", element.getBoundingClientRect(), origin ?? null, reducedMotion()) : null;
    if (motion) void play(element, motion.keyframes, motion.options);
    setExiting(true);
    f.closeTimer = setTimeout(() => {
      f.closeTimer = 0;
      closeWindow().catch((failure: unknown) => {
        console.error("媒体窗口关闭失败", failure);
        f.closing = false;
        setExiting(false);
        setError("关闭失败，请重试");
      });
    }, CLOSE_DELAY_MS);
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    const f = flags.current;
    f.alive = true;
    document.documentElement.classList.add(OVERLAY_CLASS);
    const b = bridge();
    let stop: (() => void) | null = null;
    void (async () => {
      try {
        const [unlisten] = await Promise.all([
          b.currentWindow().listen(WINDOW_EVENTS.supportOverlayOpen, (payload) => {
            const next = readMediaRequest(payload);
            if (next && f.alive) void openRef.current(next);
          }),
          raiseOverlay(),
        ]);
        if (!f.alive) {
          unlisten();
          return;
        }
        stop = unlisten;
        await b.emitTo(MAIN_WINDOW_LABEL, WINDOW_EVENTS.supportOverlayReady);
      } catch (failure) {
        console.error("媒体窗口启动失败", failure);
      }
    })();
    const fromAddress = requestFromQuery(window.location.search);
    if (fromAddress) void openRef.current(fromAddress);
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", key);
    return () => {
      f.alive = false;
      if (f.closeTimer) clearTimeout(f.closeTimer);
      stop?.();
      window.removeEventListener("keydown", key);
    };
  }, []);

  let content = null;
  if (error) {
    content = (
      <p role="alert" className="rounded-lg bg-black/70 px-4 py-3 text-sm text-white">
        {t(error)}
      </p>
    );
  } else if (src && request) {
    content =
      request.kind === "image" ? (
        <ImageViewer key={src} src={src} name={request.name} onClose={close} onReady={enter} onError={() => setError("图片加载失败")} />
      ) : (
        <VideoPlayer key={src} src={src} onClose={close} onReady={enter} onError={() => setError("视频播放失败")} />
      );
  } else if (request) {
    content = <p className="text-sm text-white/80">{t("正在加载…")}</p>;
  }

  return (
    <div
      ref={surface}
      data-window="media-viewer"
      className={clsx(
        "support-desktop-overlay support-video-fullscreen fixed inset-0 flex items-center justify-center bg-black/80 p-8 transition-opacity duration-200",
        exiting && "support-overlay-exiting opacity-0",
      )}
      onClick={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      {content}
    </div>
  );
}
