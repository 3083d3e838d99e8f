import { Pause, Play, Volume2, VolumeX, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { formatMediaTime, knownDuration, nextPlaybackRate, setVolume, toggleMute, type VolumeState } from "./mediaTime";

export interface VideoPlayerProps {
  src: string;
  onClose: () => void;
  onReady?: () => void;
  onError?: () => void;
}

const DEFAULT_RATIO = 16 / 9;

function typingTarget(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && ["INPUT", "BUTTON", "TEXTAREA"].includes(target.tagName);
}

export function VideoPlayer({ src, onClose, onReady, onError }: VideoPlayerProps) {
  const { t } = usePreferences();
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState(0);
  const [sound, setSound] = useState<VolumeState>({ volume: 1, remembered: 1 });
  const [rate, setRate] = useState(1);
  const [ratio, setRatio] = useState(DEFAULT_RATIO);
  const [controls, setControls] = useState(false);
  const [ready, setReady] = useState(false);
  const readyCalled = useRef(false);
  const latest = useRef({ onReady, onError });
  latest.current = { onReady, onError };

  const markReady = () => setReady(true);
  // Reported once the frame is drawn opaque, so that the opener's grow-in can measure it.
  useLayoutEffect(() => {
    if (ready && !readyCalled.current) {
      readyCalled.current = true;
      latest.current.onReady?.();
    }
  }, [ready]);

  useEffect(() => {
    const element = video.current;
    if (!element) return;
    element.volume = sound.volume;
    element.muted = sound.volume === 0;
  }, [sound.volume]);

  useEffect(() => {
    if (video.current) video.current.playbackRate = rate;
  }, [rate]);

  const toggle = () => {
    const element = video.current;
    if (!element) return;
    if (element.paused) {
      // A play the platform refuses (no user gesture, no decoder) leaves the video paused.
      void element.play()?.catch(() => {});
    } else {
      element.pause();
    }
  };

  // A hidden page or a player taken away must not keep playing sound.
  useEffect(() => {
    const element = video.current;
    const hidden = () => {
      if (document.visibilityState === "hidden") element?.pause();
    };
    const blur = () => setControls(false);
    const key = (event: KeyboardEvent) => {
      if (event.key !== " " || event.repeat || typingTarget(event.target)) return;
      event.preventDefault();
      toggle();
    };
    document.addEventListener("visibilitychange", hidden);
    window.addEventListener("blur", blur);
    window.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      window.removeEventListener("blur", blur);
      window.removeEventListener("keydown", key);
      element?.pause();
    };
  }, []);

  const track = (event: PointerEvent<HTMLDivElement>) => {
    const rect = video.current?.getBoundingClientRect();
    if (!rect) return;
    const inside =
      event.clientX >= rect.left && event.clientX <= rect.right && event.clientY >= rect.top && event.clientY <= rect.bottom;
    setControls(inside);
  };

  return (
    <div
      className="support-video-player flex h-full w-full items-center justify-center"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      onPointerMove={track}
      onPointerLeave={() => setControls(false)}
    >
      <div
        className="support-video-frame relative"
        data-controls-visible={controls ? "true" : "false"}
        style={{ aspectRatio: String(ratio), width: `min(100%, calc(68vh * ${ratio}))`, opacity: ready ? 1 : 0 }}
      >
        <video
          ref={video}
          className="block h-full w-full bg-black object-contain"
          src={src}
          autoPlay
          playsInline
          aria-label={t("客服视频附件")}
          onClick={onClose}
          onLoadedData={markReady}
          onPlaying={() => {
            setPlaying(true);
            markReady();
          }}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onLoadedMetadata={(event) => {
            const element = event.currentTarget;
            setDuration(knownDuration(element.duration));
            if (element.videoHeight > 0) {
              setRatio(element.videoWidth / element.videoHeight);
              markReady();
            }
          }}
          // WebKit's GStreamer player may learn the picture's size only after the metadata.
          onResize={(event) => {
            const element = event.currentTarget;
            if (element.videoHeight > 0) setRatio(element.videoWidth / element.videoHeight);
          }}
          onTimeUpdate={(event) => setCurrent(event.currentTarget.currentTime)}
          onError={() => latest.current.onError?.()}
        />
        <div
          role="group"
          aria-label={t("视频播放控件")}
          className="support-video-controls absolute inset-x-0 bottom-0 flex flex-col gap-1 bg-gradient-to-t from-black/70 to-transparent px-3 pb-2 pt-6 text-white"
          onClick={(event) => event.stopPropagation()}
          onPointerMove={() => setControls(true)}
        >
          {/* Raw buttons: this folder sits beside components/ui in the layer order and may not import
              its Button; the player's controls have their own look over the video. */}
          <div className="flex items-center gap-2">
            <button type="button" className="support-video-mute grid size-8 place-items-center rounded-md hover:bg-white/15" aria-label={t(sound.volume > 0 ? "静音" : "取消静音")} title={t(sound.volume > 0 ? "静音" : "取消静音")} onClick={() => setSound(toggleMute)}>
              {sound.volume > 0 ? <Volume2 size={18} /> : <VolumeX size={18} />}
            </button>
            <input
              type="range"
              className="support-video-volume w-20"
              aria-label={t("音量")}
              min={0}
              max={1}
              step={0.01}
              value={sound.volume}
              onChange={(event) => {
                const value = Number(event.currentTarget.value);
                setSound((state) => setVolume(state, value));
              }}
            />
            <button type="button" className="support-video-toggle grid size-8 place-items-center rounded-md hover:bg-white/15" aria-label={t(playing ? "暂停" : "播放")} title={t(playing ? "暂停" : "播放")} onClick={toggle}>
              {playing ? <Pause size={18} /> : <Play size={18} />}
            </button>
            <span className="flex-1" />
            <button type="button" className="support-video-rate h-8 rounded-md px-2 text-sm tabular-nums hover:bg-white/15" aria-label={t("播放速度")} title={t("播放速度")} onClick={() => setRate(nextPlaybackRate)}>
              {rate}
              {t("x")}
            </button>
            <button type="button" className="support-video-exit grid size-8 place-items-center rounded-md hover:bg-white/15" aria-label={t("退出播放")} title={t("退出播放")} onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          <div className="support-video-progress flex items-center gap-2 text-xs tabular-nums">
            <span className="support-video-current">{formatMediaTime(current)}</span>
            <input
              type="range"
              className="flex-1"
              aria-label={t("播放进度")}
              min={0}
              max={duration > 0 ? duration : 1}
              step={0.1}
              value={Math.min(current, duration > 0 ? duration : 1)}
              disabled={duration === 0}
              onChange={(event) => {
                const value = Number(event.currentTarget.value);
                if (video.current) video.current.currentTime = value;
                setCurrent(value);
              }}
            />
            <span className="support-video-duration">{formatMediaTime(duration)}</span>
          </div>
        </div>
      </div>
    </div>
  );
}
