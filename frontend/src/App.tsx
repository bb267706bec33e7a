// The page frame: the screens' tabs, the connection state and the language switch; the screen named by the hash.
import { useEffect, useRef, useState } from "preact/hooks";
import { connection, storage } from "./live";
import { lang, setLang, t, type Key } from "./i18n";
import { Live } from "./screens/Live";
import { Setup } from "./screens/Setup";
import { Training } from "./screens/Training";
import { Calibration } from "./screens/Calibration";
import { Multi } from "./screens/Multi";
import { Profiles } from "./screens/Profiles";
import { History } from "./screens/History";
import { Recordings } from "./screens/Recordings";

interface Screen {
  id: string;
  title: Key;
  view: () => preact.JSX.Element;
}

export const SCREENS: Screen[] = [
  { id: "live", title: "nav.live", view: Live },
  { id: "setup", title: "nav.setup", view: Setup },
  { id: "training", title: "nav.training", view: Training },
  { id: "calibration", title: "nav.calibration", view: Calibration },
  { id: "multi", title: "nav.multi", view: Multi },
  { id: "profiles", title: "nav.profiles", view: Profiles },
  { id: "history", title: "nav.history", view: History },
  { id: "recordings", title: "nav.recordings", view: Recordings },
];

const current = () => {
  const id = location.hash.replace(/^#\/?/, "");
  return SCREENS.find((s) => s.id === id) ?? SCREENS[0];
};

export function App() {
  const [screen, setScreen] = useState(current);
  useEffect(() => {
    const onHash = () => setScreen(current());
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const nav = useRef<HTMLElement>(null);
  // The tab row says when it holds more tabs than it shows.
  const hint = () => {
    const n = nav.current;
    if (!n) return;
    n.classList.toggle("more-left", n.scrollLeft > 1);
    n.classList.toggle("more-right", n.scrollLeft + n.clientWidth < n.scrollWidth - 1);
  };
  useEffect(() => {
    window.addEventListener("resize", hint);
    return () => window.removeEventListener("resize", hint);
  }, []);
  useEffect(() => {
    document.title = `${t(screen.title)} · ${t("app.title")}`;
    // On a phone the tabs scroll: keep the current one in sight.
    document.querySelector('.bar nav a[aria-current="page"]')?.scrollIntoView({ block: "nearest", inline: "nearest" });
    hint();
  }, [screen, lang.value]);
  const c = connection.value;
  const View = screen.view;
  return (
    <>
      <header class="bar">
        <strong class="brand">{t("app.title")}</strong>
        <nav aria-label={t("nav.menu")} ref={nav} onScroll={hint}>
          {SCREENS.map((s) => (
            <a key={s.id} href={`#/${s.id}`} aria-current={s.id === screen.id ? "page" : undefined}>
              {t(s.title)}
            </a>
          ))}
        </nav>
        <span class={`conn conn-${c}`} role="status" data-connection={c}>
          {t(`conn.${c}`)}
        </span>
        <button class="lang" aria-label={t("lang.label")} onClick={() => setLang(lang.value === "fr" ? "en" : "fr")}>
          {t("lang.switch")}
        </button>
      </header>
      {c === "offline" && (
        <div class="offline" role="alert">
          {t("conn.offline.long")}
        </div>
      )}
      <StorageWarning />
      <main id={`screen-${screen.id}`}>
        <View />
      </main>
    </>
  );
}

// The database refusing shots: said on every screen until it takes them again.
function StorageWarning() {
  const s = storage.value;
  if (!s || s.ok) return null;
  return (
    <div class="offline" role="alert" data-testid="storage-warning">
      <p>{s.reason ? t(`storage.${s.reason}`) : s.message}</p>
      <p>{t("storage.kept")}</p>
      {s.overflowed > 0 && <p>{t("storage.overflowed", { n: s.overflowed })}</p>}
    </div>
  );
}
