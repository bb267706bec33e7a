// The live screen: the video, the drawn target with the shots, the series of five, and the firing-line view.
import { useEffect, useState } from "preact/hooks";
import { post } from "../api";
import { normalized, seriesOf, SERIES_LENGTH, type Series } from "../geometry";
import { formatNumber, t } from "../i18n";
import { calibrationMode, shots, target } from "../live";
import { TargetView, type Mark } from "../components/TargetView";
import { Video } from "../components/Video";
import { BrightWarning, DetectionInfo, ExposureControl } from "../components/Detection";
import { useAction } from "../components/Action";

export function shotMarks(): Mark[] {
  const list = shots.value;
  const config = target.value;
  if (!config) return [];
  return list.map((shot, i) => ({
    at: normalized(shot, config),
    label: String(i + 1),
    tone: i === list.length - 1 ? "last" : "normal",
  }));
}

function SeriesTable(props: { series: Series }) {
  const s = props.series;
  return (
    <table class="series">
      <caption>
        {t("live.series", { n: s.index + 1 })} — {t("live.total")} <strong>{s.total}</strong>
      </caption>
      <thead>
        <tr>
          <th scope="col">{t("live.shot")}</th>
          <th scope="col">{t("live.score")}</th>
          <th scope="col">{t("live.gap")}</th>
        </tr>
      </thead>
      <tbody>
        {s.shots.map((row) => (
          <tr key={row.number}>
            <td>{row.number}</td>
            <td class="score">{row.shot.score}</td>
            <td>{row.gap === null ? "—" : t("live.seconds", { s: formatNumber(row.gap, 1) })}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function Paddles(props: { series: Series | undefined }) {
  const cells = [];
  for (let i = 0; i < SERIES_LENGTH; i++) {
    const row = props.series?.shots[i];
    const state = !row ? "open" : row.shot.score > 0 ? "hit" : "miss";
    cells.push(<span key={i} class={`paddle paddle-${state}`} role="img" aria-label={t(`live.paddle.${state}`, { n: i + 1 })} />);
  }
  return <div class="paddles">{cells}</div>;
}

function FiringLine(props: { onClose: () => void }) {
  const list = shots.value;
  const series = seriesOf(list);
  const current = series[series.length - 1];
  const last = list[list.length - 1];
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && props.onClose();
    const onFull = () => !document.fullscreenElement && props.onClose();
    window.addEventListener("keydown", onKey);
    document.addEventListener("fullscreenchange", onFull);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("fullscreenchange", onFull);
    };
  }, []);
  return (
    <div class="firing-line" role="dialog" aria-modal="true" aria-label={t("live.fullscreen")}>
      <div class="fl-target">
        <TargetView marks={shotMarks()} />
      </div>
      <div class="fl-figures">
        <div class="fl-label">{t("live.lastScore")}</div>
        <div class="fl-last" data-testid="fl-last">{last ? last.score : "—"}</div>
        <div class="fl-label">{t("live.seriesTotal")}</div>
        <div class="fl-total">{current ? current.total : 0}</div>
        <Paddles series={current} />
        <button class="big" onClick={props.onClose} autoFocus>
          {t("live.exitFullscreen")}
        </button>
      </div>
    </div>
  );
}

export function Live() {
  const [full, setFull] = useState(false);
  const clear = useAction(() => post("/api/clear_shots"));
  const leaveSetup = useAction(async () => {
    const answer = await post<{ calibration_mode: boolean }>("/api/calibrate");
    calibrationMode.value = answer.calibration_mode;
  });
  const series = seriesOf(shots.value);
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
      <section class="live-target">
        <TargetView marks={shotMarks()} />
        <div class="actions">
          <button class="primary" onClick={clear.run} disabled={clear.busy}>
            {t("live.clear")}
          </button>
          <button onClick={open}>{t("live.fullscreen")}</button>
        </div>
        {clear.error}
      </section>
      <section class="live-series" aria-live="polite">
        {series.length === 0 ? <p class="muted">{t("live.noShots")}</p> : [...series].reverse().map((s) => <SeriesTable key={s.index} series={s} />)}
      </section>
      {full && <FiringLine onClose={close} />}
    </div>
  );
}
