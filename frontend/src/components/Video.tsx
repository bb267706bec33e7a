// The MJPEG stream in one <img> for the whole page, moved into whichever screen shows it, so that changing between
// screens with video opens no second stream; screens without video close it (a phone need not download frames
// nobody sees). Its box keeps the stream's own aspect ratio, so nothing moves when the first frame arrives.
import { useLayoutEffect, useRef } from "preact/hooks";
import { connection, status } from "../live";
import { t } from "../i18n";

let img: HTMLImageElement | null = null;
let shown = 0;
let lostBackend = false;

const open = (image: HTMLImageElement) => (image.src = `/video_feed?since=${Date.now()}`);

function theImage(): HTMLImageElement {
  if (!img) {
    const image = document.createElement("img");
    image.className = "video";
    image.decoding = "async";
    connection.subscribe((c) => {
      // A backend that came back starts a new stream.
      if (c === "offline") lostBackend = true;
      if (c === "online" && lostBackend) {
        lostBackend = false;
        if (shown > 0) open(image);
      }
    });
    img = image;
  }
  img.alt = t("live.video");
  return img;
}

export function Video() {
  const slot = useRef<HTMLDivElement>(null);
  const res = status.value?.resolution;
  // A layout effect: the next screen's video takes the image in the same commit as this one gives it up.
  useLayoutEffect(() => {
    const image = theImage();
    slot.current?.appendChild(image);
    if (shown++ === 0 && !image.getAttribute("src")) open(image);
    return () => {
      // The next screen mounts its video before this timer runs when it has one.
      shown--;
      window.setTimeout(() => shown === 0 && image.removeAttribute("src"), 0);
    };
  }, []);
  return <div ref={slot} class="video-box" style={{ aspectRatio: res ? `${res.width} / ${res.height}` : "16 / 9" }} />;
}
