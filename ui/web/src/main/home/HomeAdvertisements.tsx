import Autoplay from "embla-carousel-autoplay";
import useEmblaCarousel from "embla-carousel-react";
import { clsx } from "clsx";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { translateWhole } from "../../i18n/translate";
import { usePreferences } from "../../preferences/PreferencesProvider";
import { Toast } from "../../toast/Toast";
import { cachedImage, FIRST_SLIDE, imageUrl, loadImage, refreshAdvertisements, useShownAdvertisements, type Advertisement } from "../stores/advertisements";
import { openHttps } from "../stores/links";
import { useToldNotice } from "../stores/notice";
import { useVisibleInterval } from "../stores/visibility";
import { ACCOUNT, HELP, HOME, INVITE, LINES_REQUEST, ORDERS, PLANS, SETTINGS, SUPPORT } from "../stores/navigation";
import { Button } from "../../components/ui/button";

export const ADVERTISEMENTS_REFRESH_MS = 60_000;
const SLIDE_INTERVAL_MS = 6_000;
export const LINK_FAILED_TEXT = "广告链接无法打开";
const INTERNAL_PAGES = new Set([HOME, PLANS, INVITE, ACCOUNT, LINES_REQUEST, ORDERS, HELP, SUPPORT, SETTINGS]);

export function slidesOf<T>(list: readonly T[]): T[][] {
  const slides: T[][] = [];
  for (let at = 0; at < list.length; at += FIRST_SLIDE) slides.push(list.slice(at, at + FIRST_SLIDE));
  return slides;
}

// The https address a tile opens, normalised; null for anything else.
export function externalTarget(target: string): string | null {
  try {
    const url = new URL(target);
    return url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function Tile({ ad, eager, onOpen }: { ad: Advertisement; eager: boolean; onOpen: (ad: Advertisement) => void }) {
  const { t, preferences } = usePreferences();
  const [source, setSource] = useState(() => cachedImage(ad) ?? imageUrl(ad));
  useEffect(() => {
    let live = true;
    loadImage(ad).then(
      (loaded) => live && setSource(loaded),
      () => undefined,
    );
    return () => void (live = false);
  }, [ad]);
  const title = translateWhole(ad.title, preferences.language);
  const image = (
    <img src={source} alt={title} loading={eager ? "eager" : "lazy"} draggable={false} className="aspect-[16/7] w-full rounded-xl object-cover" />
  );
  if (ad.mode === "none") return <div className="min-w-0 flex-1" data-testid="advertisement">{image}</div>;
  return (
    <Button variant="plain"
      className="min-w-0 flex-1 rounded-xl focus-visible:outline-2 focus-visible:outline-accent"
      aria-label={t(ad.mode === "internal" ? `${title}，打开客户端页面` : `${title}，在浏览器打开`)}
      data-testid="advertisement"
      onClick={() => onOpen(ad)}
    >
      {image}
    </Button>
  );
}

// The operator's advertisements at the top of the home page, three to a slide.
export function HomeAdvertisements({ onNavigate, enabled }: { onNavigate: (page: string) => void; enabled: boolean }) {
  const { t } = usePreferences();
  const shown = useShownAdvertisements();
  // Every refused link is told, the same refusal a second time too.
  const [linkError, tellLinkError] = useToldNotice("error");
  const slides = useMemo(() => slidesOf(shown), [shown]);
  const several = slides.length > 1;
  const plugins = useMemo(
    () => (several && !reducedMotion() ? [Autoplay({ delay: SLIDE_INTERVAL_MS, stopOnInteraction: false, stopOnMouseEnter: true, stopOnFocusIn: true })] : []),
    [several],
  );
  const [viewport, embla] = useEmblaCarousel({ loop: several, active: several }, plugins);
  const [selected, setSelected] = useState(0);

  useEffect(() => {
    if (!embla) return;
    const select = () => setSelected(embla.selectedScrollSnap());
    select();
    embla.on("select", select).on("reInit", select);
    return () => void embla.off("select", select).off("reInit", select);
  }, [embla]);

  const refresh = useCallback(() => void refreshAdvertisements().catch(() => undefined), []);
  useEffect(() => {
    if (enabled) refresh();
  }, [enabled, refresh]);
  useVisibleInterval(enabled, ADVERTISEMENTS_REFRESH_MS, refresh);

  const open = useCallback(
    async (ad: Advertisement) => {
      tellLinkError("");
      if (ad.mode === "internal") {
        if (INTERNAL_PAGES.has(ad.target)) onNavigate(ad.target);
        return;
      }
      const target = externalTarget(ad.target);
      try {
        if (target === null) throw new Error(LINK_FAILED_TEXT);
        await openHttps(target);
      } catch {
        tellLinkError(LINK_FAILED_TEXT);
      }
    },
    [onNavigate],
  );

  const keys = (event: KeyboardEvent) => {
    if (event.key === "ArrowLeft") embla?.scrollPrev();
    else if (event.key === "ArrowRight") embla?.scrollNext();
  };

  if (shown.length === 0) return null;
  return (
    <section aria-roledescription="carousel" aria-label={t("广告轮播")} className="relative mb-4" data-testid="home-advertisements" onKeyDown={keys}>
      <div ref={viewport} className="overflow-hidden">
        <div className="flex">
          {slides.map((slide, index) => (
            <div key={slide.map((ad) => ad.id).join(" ")} className="flex min-w-0 shrink-0 grow-0 basis-full gap-3 px-0.5" aria-roledescription="slide" data-testid="advertisement-slide">
              {slide.map((ad) => (
                <Tile key={`${ad.id}.${ad.digest}`} ad={ad} eager={index === 0} onOpen={(chosen) => void open(chosen)} />
              ))}
              {/* A short last slide keeps its tiles at the size of the others. */}
              {Array.from({ length: FIRST_SLIDE - slide.length }, (_, at) => (
                <div key={`gap-${at}`} className="min-w-0 flex-1" aria-hidden="true" />
              ))}
            </div>
          ))}
        </div>
      </div>
      {several && (
        <>
          <Button variant="plain"
            className="absolute top-1/2 left-1 -translate-y-1/2 rounded-full bg-surface/80 p-1 text-foreground shadow hover:bg-surface"
            aria-label={t("Previous slide")}
            onClick={() => embla?.scrollPrev()}
          >
            <ChevronLeft className="size-4" aria-hidden="true" />
          </Button>
          <Button variant="plain"
            className="absolute top-1/2 right-1 -translate-y-1/2 rounded-full bg-surface/80 p-1 text-foreground shadow hover:bg-surface"
            aria-label={t("Next slide")}
            onClick={() => embla?.scrollNext()}
          >
            <ChevronRight className="size-4" aria-hidden="true" />
          </Button>
          <div role="group" aria-label={t("选择广告页")} className="mt-2 flex justify-center gap-1.5">
            {slides.map((slide, index) => (
              <Button variant="plain"
                key={slide.map((ad) => ad.id).join(" ")}
                aria-label={t(`第 ${index + 1} 页广告`)}
                aria-pressed={index === selected}
                className={clsx("h-1.5 rounded-full transition-all", index === selected ? "w-4 bg-accent" : "w-1.5 bg-muted-foreground/40")}
                onClick={() => embla?.scrollTo(index)}
              />
            ))}
          </div>
        </>
      )}
      {linkError && (
        <Toast kind="error" key={linkError.id}>
          {t(linkError.text)}
        </Toast>
      )}
    </section>
  );
}
