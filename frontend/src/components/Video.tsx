// The MJPEG stream in one <img> for the whole page, moved into whichever screen shows it, so that changing screens
// neither opens another stream nor shifts the layout. Its box keeps the stream's own aspect ratio.
import { useEffect, useRef } from "preact/hooks";
import { connection, status } from "../live";
import { t } from "../i18n";

let img: HTMLImageElement | null = null;
let lostBackend = false;

function theImage(): HTMLImageElement {
  if (!img) {
    img = document.createElement("img");
    img.className = "video";
    img.src = "/video_feed";
    img.decoding = "async";
    connection.subscribe((c) => {
      // A backend that came back starts a new stream.
      if (c === "offline") lostBackend = true;
      if (c === "online" && lostBackend && img) {
        lostBackend = false;
        img.src = `/video_feed?since=${Date.now()}`;
      }
    });
  }
  img.alt = t("live.video");
  return img;
}

export function Video() {
  const slot = useRef<HTMLDivElement>(null);
  const res = status.value?.resolution;
  useEffect(() => {
    slot.current?.appendChild(theImage());
  }, []);
  return <div ref={slot} class="video-box" style={{ aspectRatio: res ? `${res.width} / ${res.height}` : "16 / 9" }} />;
}
