import { useLayoutEffect, useRef, useState } from "react";

export interface ImageViewerProps {
  src: string;
  name: string;
  onClose: () => void;
  onReady?: () => void;
  onError?: () => void;
}

// The picture at full size on the viewer's backdrop. Its frame stays transparent until the
// picture has loaded, so the grow-in animation starts from the real size.
export function ImageViewer({ src, name, onClose, onReady, onError }: ImageViewerProps) {
  const [ratio, setRatio] = useState<number | null>(null);
  const latestReady = useRef(onReady);
  latestReady.current = onReady;
  // Ready once the frame has its size and is drawn: the opener's grow-in measures it.
  useLayoutEffect(() => {
    if (ratio !== null) latestReady.current?.();
  }, [ratio]);
  return (
    <div
      className="support-video-player flex h-full w-full items-center justify-center"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        className="support-video-frame support-image-frame"
        style={
          ratio === null
            ? { opacity: 0 }
            : { aspectRatio: String(ratio), width: `min(100%, calc(78vh * ${ratio}))` }
        }
      >
        <img
          className="block h-full w-full object-contain"
          src={src}
          alt={name}
          draggable={false}
          onClick={onClose}
          onLoad={(event) => {
            const image = event.currentTarget;
            setRatio(image.naturalHeight > 0 ? image.naturalWidth / image.naturalHeight : 1);
          }}
          onError={() => onError?.()}
        />
      </div>
    </div>
  );
}
