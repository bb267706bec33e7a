// The live screen: the shooter's display (figures, paddles, the card with the current series), the video, every
// series of the day (oldest first, so that a new shot moves nothing already read) with its times, and the firing-line view, the same display over the whole screen.
import { useEffect, useRef, useState } from "preact/hooks";
import { post } from "../api";
import { isHit, normalized, seriesOf, type Series } from "../geometry";
import { formatSeconds, t } from "../i18n";
import { calibrationMode, seriesShots, setupShots, shots, target } from "../live";
import { positionOf } from "../prefs";
import { ShooterDisplay, SeriesFiguresLine } from "../components/ShooterDisplay";
import { RifleCorrection, rifleUserId } from "../components/RifleCorrection";
import { Video } from "../components/Video";
import { BrightWarning, DetectionInfo, ExposureControl } from "../components/Detection";
import { useAction } from "../components/Action";
import { Confirm } from "./Profiles";

function SeriesTable(props: { series: Series }) {
  const s = props.series;
  const config = target.value;
  const position = positionOf(rifleUserId.value);
  return (
    <table class="series">
      <caption>
        {t("live.series", { n: s.index + 1 })} — {t("live.total")} <strong>{s.total}</strong>
        <SeriesFiguresLine series={s} position={position} />
      </caption>
      <thead>
        <tr>
          <th scope="col">{t("live.shot")}</th>
          <th scope="col">{t("live.score")}</th>
          <th scope="col">{t("live.result")}</th>
          <th scope="col">{t("live.interval")}</th>
        </tr>
      </thead>
      <tbody>
        {s.shots.map((row) => (
          <tr key={row.number}>
            <td>{row.number}</td>
            <td class="score">{row.shot.score}</td>
            <td>{config && (isHit(normalized(row.shot, config), position) ? t("live.hit") : t("live.miss"))}</td>
            <td>{row.interval === null ? "—" : formatSeconds(row.interval)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The firing-line view keeps the keyboard inside it while it is open.
function FiringLine(props: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onClose();
      if (e.key !== "Tab" || !box.current) return;
      const controls = [...box.current.querySelectorAll<HTMLElement>("button:not(:disabled)")];
      if (controls.length === 0) return;
      const first = controls[0];
      const last = controls[controls.length - 1];
      const inside = box.current.contains(document.activeElement);
      if (e.shiftKey && (document.activeElement === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    const onFull = () => !document.fullscreenElement && props.onClose();
    window.addEventListener("keydown", onKey);
    document.addEventListener("fullscreenchange", onFull);
    const opener = document.activeElement as HTMLElement | null;
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("fullscreenchange", onFull);
      opener?.focus?.();
    };
  }, []);
  return (
    <div class="firing-line" role="dialog" aria-modal="true" aria-label={t("live.fullscreen")} ref={box}>
      <button class="fl-close" onClick={props.onClose} autoFocus>
        {t("live.exitFullscreen")}
      </button>
      <LiveDisplay />
    </div>
  );
}

// On the live screen a series starts where the one before ended; the clock runs from there to its fifth shot.
function LiveDisplay() {
  const list = seriesShots.value;
  const series = seriesOf(list);
  const current = series[series.length - 1];
  const start = current ? (current.startS ?? current.shots[0].shot.timestamp) : null;
  const done = current && current.shots.length === 5 ? current.shots[4].shot.timestamp : null;
  return <ShooterDisplay shots={list} shooter={rifleUserId.value} clock={{ startedAtS: start, stoppedAtS: done }} />;
}

export function Live() {
  const [full, setFull] = useState(false);
  const [asking, setAsking] = useState(false);
  const clear = useAction(() => post("/api/clear_shots"));
  const leaveSetup = useAction(async () => {
    const answer = await post<{ calibration_mode: boolean }>("/api/calibrate");
    calibrationMode.value = answer.calibration_mode;
  });
  const series = seriesOf(seriesShots.value);
  const setup = setupShots.value.length;
  const open = () => {
    setFull(true);
    document.documentElement.requestFullscreen?.().catch(() => undefined);
  };
  const close = () => {
    setFull(false);
    if (document.fullscreenElement) document.exitFullscreen().catch(() => undefined);
  };
  return (
    <div class="live">
      <section class="live-target">
        {!full && <LiveDisplay />}
        <RifleCorrection />
        <div class="actions">
          <button onClick={open}>{t("live.fullscreen")}</button>
          <button class="danger" onClick={() => setAsking(true)} disabled={clear.busy || shots.value.length === 0}>
            {t("live.clear")}
          </button>
        </div>
        {clear.error}
      </section>
      <section class="live-video">
        <Video />
        <DetectionInfo />
        <BrightWarning />
        <ExposureControl />
        {calibrationMode.value && (
          <div class="note row">
            <span class="grow">{t("live.setupOn")}</span>
            <button onClick={leaveSetup.run} disabled={leaveSetup.busy}>
              {t("live.setupOff")}
            </button>
          </div>
        )}
        {leaveSetup.error}
      </section>
      <section class="live-series" aria-live="polite">
        {setup > 0 && <p class="muted" data-testid="setup-shots">{t("live.setupShots", { n: setup })}</p>}
        {series.length === 0 ? <p class="muted">{t("live.noShots")}</p> : series.map((s) => <SeriesTable key={s.index} series={s} />)}
      </section>
      {full && <FiringLine onClose={close} />}
      {asking && (
        <Confirm
          text={t("live.confirmClear", { n: shots.value.length })}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            clear.run();
          }}
        />
      )}
    </div>
  );
}
